// The network node: the swarm over the node's behaviour, the node's ends of the
// two application channels, and the set of peers announced so far.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <unordered_set>

#include "core/identity.hpp"
#include "core/network/log_target.hpp"
#include "core/network/node_behaviour.hpp"
#include "core/node_messages.hpp"
#include "p2p/base/result.hpp"
#include "p2p/runtime/channel.hpp"
#include "p2p/swarm/swarm.hpp"

namespace vorn {

using NodeSwarm = p2p::swarm::Swarm<NodeBehaviour>;

struct NetworkNode {
    std::unique_ptr<NodeSwarm> swarm;  // the swarm cannot move, so it lives on the heap
    p2p::rt::Sender<NodeEvent> event_tx;
    p2p::rt::Receiver<NodeCommand> cmd_rx;
    std::unordered_set<p2p::PeerId> known_peers;  // announced and not withdrawn since

    // An idle node: nothing listens and nothing is dialled until run(). `port`
    // only appears in the log line. The swarm runs on `executor`; each
    // connection on what `place_connection` picks (unset: a strand of `executor`).
    static p2p::Result<NetworkNode> create(boost::asio::any_io_executor executor, const NodeIdentity& identity,
                                           std::uint16_t port, p2p::rt::Sender<NodeEvent> event_tx,
                                           p2p::rt::Receiver<NodeCommand> cmd_rx,
                                           std::function<boost::asio::any_io_executor()> place_connection = {});

    // Listens on every IPv4 interface at `port` (0: the system chooses), then
    // serves commands and network events for ever. Returns only the listen error.
    boost::asio::awaitable<p2p::Result<void>> run(std::uint16_t port);
};

// The node's task: runs the node on port 0 and drops what run() returns.
boost::asio::awaitable<void> run_node_task(NetworkNode node);

}  // namespace vorn
