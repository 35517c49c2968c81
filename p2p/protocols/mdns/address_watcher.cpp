// The rtnetlink reading loop.
#include "p2p/protocols/mdns/address_watcher.hpp"

#include <sys/socket.h>

#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cerrno>

#include "p2p/runtime/task.hpp"
#include "p2p/log/targets.hpp"

namespace p2p::mdns {
namespace asio = boost::asio;

namespace {
// The reference rides in the coroutine's parameters: a lambda's captures
// would be gone once the lambda object is.
asio::awaitable<void> keep_running(std::shared_ptr<AddressWatcher> watcher, asio::awaitable<void> (AddressWatcher::*loop)()) {
    co_await ((*watcher).*loop)();
}
}  // namespace

AddressWatcher::AddressWatcher(Strand strand, OwnedFd netlink, std::shared_ptr<Mailbox> mailbox)
    : strand_(strand), descriptor_(strand, netlink.release()), mailbox_(std::move(mailbox)) {}

std::shared_ptr<AddressWatcher> AddressWatcher::start(asio::any_io_executor executor, OwnedFd netlink,
                                                      std::shared_ptr<Mailbox> mailbox) {
    auto watcher = std::make_shared<AddressWatcher>(asio::make_strand(executor), std::move(netlink), std::move(mailbox));
    rt::spawn_detached(watcher->strand_, keep_running(watcher, &AddressWatcher::run), log::target::kMdns);
    return watcher;
}

void AddressWatcher::stop() {
    asio::post(strand_, [self = shared_from_this()] {
        boost::system::error_code ignored;
        self->descriptor_.close(ignored);
    });
}

asio::awaitable<void> AddressWatcher::run() {
    const int fd = descriptor_.native_handle();
    if (auto asked = request_address_dump(fd); !asked) {
        mailbox_->post(WatchEnded{asked.error()});
        co_return;
    }
    // Address messages are small; a 32 KiB datagram holds hundreds of them.
    std::vector<std::uint8_t> buffer(32 * 1024);
    for (;;) {
        boost::system::error_code ec;
        co_await descriptor_.async_wait(asio::posix::descriptor_base::wait_read,
                                        asio::redirect_error(asio::use_awaitable, ec));
        if (ec == asio::error::operation_aborted || !descriptor_.is_open()) co_return;
        if (ec) {
            mailbox_->post(WatchEnded{Error(ec.message(), ec)});
            co_return;
        }
        for (;;) {
            const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), MSG_DONTWAIT);
            if (n > 0) {
                for (auto& event : parse_address_messages(std::span(buffer).first(static_cast<std::size_t>(n))))
                    mailbox_->post(event);
                continue;
            }
            if (n < 0 && errno == ENOBUFS) {
                // The kernel dropped notifications: ask for the whole list again.
                (void)request_address_dump(fd);
                continue;
            }
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) break;
            mailbox_->post(WatchEnded{Error(std::error_code(n < 0 ? errno : EPIPE, std::system_category()))});
            co_return;
        }
    }
}

}  // namespace p2p::mdns
