// The event forwarder: the only reader of the node's event channel. Each event
// brings AppState up to date and is told to every connected page.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "app/state/app_state.hpp"
#include "core/node_messages.hpp"
#include "p2p/runtime/channel.hpp"

namespace vorn {

// Runs until the event channel is closed and empty. Takes the write lock for every
// event and holds it until the event's last broadcast is handed over; its waits on
// pages are bounded (broadcast), so the node's loop is never held up for ever.
boost::asio::awaitable<void> forward_node_events(p2p::rt::Receiver<NodeEvent> event_rx, SharedAppState state);

}  // namespace vorn
