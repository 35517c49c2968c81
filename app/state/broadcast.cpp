// Broadcast with a bounded wait per page, so that a page which stops reading can
// hold up neither the lock of AppState nor the event forwarder for ever.
#include "app/state/broadcast.hpp"

#include "app/startup/logging_setup.hpp"
#include "p2p/log/log.hpp"
#include "p2p/runtime/task.hpp"

namespace vorn {

boost::asio::awaitable<void> broadcast(const std::vector<PageLink>& clients, const std::string& text) {
    for (const PageLink& page : clients) {
        if (page.is_gone()) continue;
        std::string copy = text;
        if (page.sender.try_send(copy)) continue;  // the usual case: room at once, no timer
        auto sent = co_await p2p::rt::with_timeout(page.sender.send(std::move(copy)), page_wait_limit());
        if (!sent) {  // full for the whole limit; a closed channel gives false, not nullopt
            p2p::log::debug(kAppLogTarget, "Page cut off, message dropped: its channel stayed full");
            page.cutoff->cut();
        }
    }
}

}  // namespace vorn
