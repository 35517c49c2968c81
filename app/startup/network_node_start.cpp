// Stand-in until the network node exists: no node runs yet.
#include "app/startup/network_node_start.hpp"

namespace vorn {

p2p::Result<void> start_network_node(boost::asio::any_io_executor, const NodeIdentity&,
                                     p2p::rt::Sender<NodeEvent> event_tx, p2p::rt::Receiver<NodeCommand> cmd_rx) {
    // TODO(node): NetworkNode::create(identity, 0, event_tx, cmd_rx), then spawn
    // run_node_task with it.
    //
    // Until then the event sender is kept for the whole process, so the forwarder
    // waits instead of ending; the command receiver is let go, as after a node that
    // cannot listen: commands then fail at once and pages still get their replies.
    static auto* kept_event_tx = new p2p::rt::Sender<NodeEvent>(std::move(event_tx));
    (void)kept_event_tx;
    (void)cmd_rx;
    return {};
}

}  // namespace vorn
