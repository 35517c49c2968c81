// Asking the node once to dial the bootstrap peers.
#include "app/startup/bootstrap.hpp"

#include "app/startup/logging_setup.hpp"
#include "p2p/log/log.hpp"

namespace vorn {

boost::asio::awaitable<void> dial_addresses(p2p::rt::Sender<NodeCommand> cmd_tx,
                                            std::span<const std::string_view> addresses) {
    for (std::string_view text : addresses) {
        // A text that fails to parse is only logged at debug level and skipped, so one bad entry
        // does not keep the later addresses from being dialled.
        auto address = p2p::Multiaddr::from_string(text);
        if (!address) {
            p2p::log::debug(kAppLogTarget, "Bootstrap address {} skipped: {}", text, address.error().describe());
            continue;
        }
        NodeCommand dial = Dial{std::move(*address)};
        // The send waits for room in the command channel; a false result is only logged, and the
        // loop still goes on to the remaining addresses.
        const bool sent = co_await cmd_tx.send(std::move(dial));
        if (!sent) p2p::log::debug(kAppLogTarget, "Bootstrap dial of {} dropped: the node takes no more commands", text);
    }
}

boost::asio::awaitable<void> dial_bootstrap_peers(p2p::rt::Sender<NodeCommand> cmd_tx) {
    // The std::array converts to the span parameter, so both built-in addresses are tried in table
    // order.
    co_await dial_addresses(std::move(cmd_tx), kBootstrapAddresses);
}

}  // namespace vorn
