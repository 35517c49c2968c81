// NetworkNode::create: transport, name resolution, behaviour and swarm settings,
// assembled in that order.
#include "core/network/network_node.hpp"

#include "p2p/log/log.hpp"
#include "p2p/noise/identity.hpp"
#include "p2p/transport/dns_resolver.hpp"

namespace vorn {

namespace {

p2p::yamux::YamuxConfig yamux_config() {
    p2p::yamux::YamuxConfig config;
    // 40 MiB of receive window for the streams one peer opens (go-libp2p allows a
    // connection 32 MiB). Our own limits on a peer's streams need about 34 MiB at the
    // default 256 KiB window: 100 request-response, 32 Kademlia, one gossipsub and
    // identify's request and push (135 streams); the rest leaves room for windows to grow.
    config.max_inbound_window_bytes = std::size_t{40} << 20;
    return config;
}

p2p::Result<p2p::swarm::UpgradeConfig> tcp_upgrade(const p2p::Ed25519Keypair& keypair) {
    auto noise = p2p::noise::NoiseIdentity::generate(keypair);
    if (!noise) return noise.error();
    return p2p::swarm::UpgradeConfig{std::make_shared<const p2p::noise::NoiseIdentity>(std::move(*noise)),
                                     yamux_config()};
}

p2p::swarm::SwarmConfig swarm_config() {
    p2p::swarm::SwarmConfig config;
    // Peers of a chat talk in bursts; keep their connections between them.
    config.idle_connection_timeout = std::chrono::seconds(300);
    // A desktop chat node talks with its contacts and the DHT peers near it, some
    // tens at a time: 128 inbound connections leave room for a busy network and
    // keep a crowd of callers to about 8 MB. The other limits keep the stack's
    // defaults (8 per address as go-libp2p, loopback not counted per address, so
    // local nodes and tools on this machine are not cut).
    config.limits.max_established_incoming = 128;
    return config;
}

}  // namespace

p2p::Result<NetworkNode> NetworkNode::create(boost::asio::any_io_executor executor, const NodeIdentity& identity,
                                             std::uint16_t port, p2p::rt::Sender<NodeEvent> event_tx,
                                             p2p::rt::Receiver<NodeCommand> cmd_rx,
                                             std::function<boost::asio::any_io_executor()> place_connection) {
    p2p::Ed25519Keypair keypair = identity.keypair;

    auto upgrade = tcp_upgrade(keypair);
    if (!upgrade) return upgrade.context("Failed to configure TCP transport");

    auto dns = p2p::transport::DnsResolver::create(executor);
    if (!dns) return dns.context("Failed to configure DNS");

    // A failed set-up check keeps its own message: the program ends with it as it reads.
    auto behaviour = build_behaviour(keypair);
    if (!behaviour) return behaviour.error();

    p2p::PeerId local = p2p::PeerId::from_public_key(keypair.public_key());
    p2p::swarm::SwarmConfig config = swarm_config();
    config.dns_resolver = std::move(*dns);
    config.connection_executor = std::move(place_connection);
    auto swarm = std::make_unique<NodeSwarm>(executor, std::move(local), std::move(*upgrade), std::move(config),
                                             std::move(*behaviour));

    p2p::log::info(kNetworkLogTarget, "Network node created: {} on port {}", identity.peer_id.to_base58(), port);
    return NetworkNode{std::move(swarm), std::move(event_tx), std::move(cmd_rx), {}};
}

boost::asio::awaitable<void> run_node_task(NetworkNode node) {
    auto result = co_await node.run(0);
    // run() returns only when the node cannot listen; the window and pages stay
    // up without a node, so the cause is kept for whoever reads the log.
    if (!result) p2p::log::debug(kNetworkLogTarget, "Node task ended, listen step failed: {}", result.error().describe());
}

}  // namespace vorn
