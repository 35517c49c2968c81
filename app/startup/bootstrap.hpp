// The built-in bootstrap addresses and the one-off task that dials them.
#pragma once

#include <array>
#include <span>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core/node_messages.hpp"
#include "p2p/runtime/channel.hpp"

namespace vorn {

// Loopback only, so that the program sends no traffic off this machine by itself.
inline constexpr std::array<std::string_view, 2> kBootstrapAddresses = {"/ip4/127.0.0.1/tcp/9000",
                                                                        "/ip4/127.0.0.2/tcp/9000"};

// One Dial per address text that parses, in order, each send waiting for room; a
// text that does not parse is skipped and a failed send dropped. Runs once.
boost::asio::awaitable<void> dial_addresses(p2p::rt::Sender<NodeCommand> cmd_tx,
                                            std::span<const std::string_view> addresses);

// dial_addresses with the built-in table.
boost::asio::awaitable<void> dial_bootstrap_peers(p2p::rt::Sender<NodeCommand> cmd_tx);

}  // namespace vorn
