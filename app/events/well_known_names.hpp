// The three built-in well-known names, and the lookup of their name records that
// follows every newly discovered peer.
#pragma once

#include <array>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core/node_messages.hpp"
#include "p2p/runtime/channel.hpp"

namespace vorn {

// Lower-case, in lookup order.
inline constexpr std::array<std::string_view, 3> kWellKnownNames = {"vorn", "bootstrap", "relay"};

// Sends one GetRecord per well-known name (its name_record_key), waiting while
// the command channel is full; a failed send is dropped and the next name follows.
// Takes no lock.
boost::asio::awaitable<void> lookup_well_known_names(p2p::rt::Sender<NodeCommand> cmd_tx);

}  // namespace vorn
