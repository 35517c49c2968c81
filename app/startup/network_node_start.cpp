// Start-up steps 8 and 9: build the network node and start its task.
#include "app/startup/network_node_start.hpp"

#include "core/network/network_node.hpp"
#include "p2p/runtime/task.hpp"

namespace vorn {

p2p::Result<void> start_network_node(boost::asio::any_io_executor executor, const NodeIdentity& identity,
                                     p2p::rt::Sender<NodeEvent> event_tx, p2p::rt::Receiver<NodeCommand> cmd_rx,
                                     std::function<boost::asio::any_io_executor()> place_connection) {
    // Port 0 lets the operating system choose a free listening port for the node.
    auto node = NetworkNode::create(executor, identity, 0, std::move(event_tx), std::move(cmd_rx),
                                    std::move(place_connection));
    // If the node cannot be built, its error is passed back and no task is spawned.
    if (!node) return node.error();
    // The node is moved into a detached task, so this returns success as soon as the task is
    // spawned; later failures of the loop go to kNetworkLogTarget, not to the caller.
    p2p::rt::spawn_detached(executor, run_node_task(std::move(*node)), kNetworkLogTarget);
    return {};
}

}  // namespace vorn
