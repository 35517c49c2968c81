// Start-up steps 8 and 9: build the network node and start its task.
#pragma once

#include <boost/asio/any_io_executor.hpp>

#include <functional>

#include "core/identity.hpp"
#include "core/node_messages.hpp"
#include "p2p/base/result.hpp"
#include "p2p/runtime/channel.hpp"

namespace vorn {

// Builds the node from the identity (listening on port 0) with the node's ends of
// both channels and spawns its loop on `executor`; its connections run where
// `place_connection` puts them (unset: strands of `executor`). An error means
// the node could not be built ("Failed to create network").
p2p::Result<void> start_network_node(boost::asio::any_io_executor executor, const NodeIdentity& identity,
                                     p2p::rt::Sender<NodeEvent> event_tx, p2p::rt::Receiver<NodeCommand> cmd_rx,
                                     std::function<boost::asio::any_io_executor()> place_connection = {});

}  // namespace vorn
