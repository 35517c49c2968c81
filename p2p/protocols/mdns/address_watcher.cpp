// Hands the address watch's batches to the mailbox.
#include "p2p/protocols/mdns/address_watcher.hpp"

#include "p2p/log/targets.hpp"
#include "p2p/runtime/task.hpp"

namespace p2p::mdns {
namespace asio = boost::asio;

// Wraps the descriptor in a shared transport AddressWatch on the executor; nothing reads from it
// until start spawns run.
AddressWatcher::AddressWatcher(asio::any_io_executor executor, OwnedFd netlink, std::shared_ptr<Mailbox> mailbox)
    : watch_(std::make_shared<transport::AddressWatch>(std::move(executor), std::move(netlink))),
      mailbox_(std::move(mailbox)) {}

std::shared_ptr<AddressWatcher> AddressWatcher::start(asio::any_io_executor executor, OwnedFd netlink,
                                                      std::shared_ptr<Mailbox> mailbox) {
    auto watcher = std::make_shared<AddressWatcher>(std::move(executor), std::move(netlink), std::move(mailbox));
    // The coroutine gets its own copies of both shared pointers, so it keeps running after the
    // returned watcher is dropped; being detached, it ends only when the watch fails or is
    // stopped.
    rt::spawn_detached(watcher->watch_->strand(), run(watcher->watch_, watcher->mailbox_), log::target::kMdns);
    return watcher;
}

void AddressWatcher::stop() { watch_->stop(); }

// The references ride in the coroutine's parameters, so they live as long as it runs.
asio::awaitable<void> AddressWatcher::run(std::shared_ptr<transport::AddressWatch> watch,
                                          std::shared_ptr<Mailbox> mailbox) {
    for (;;) {
        auto batch = co_await watch->next();
        // A failed watch posts a single WatchEnded carrying the error, and following ends.
        if (!batch) {
            mailbox->post(WatchEnded{std::move(batch).error()});
            co_return;
        }
        if (!*batch) co_return;  // stopped
        // Each event of the batch is posted on its own, in the batch's order.
        for (auto& event : **batch) mailbox->post(event);
    }
}

}  // namespace p2p::mdns
