// NodeBehaviour: construction of the five members with the node's settings, and
// the swarm operations shared out among them in member order.
#include "core/network/node_behaviour.hpp"

#include <array>

#include "p2p/swarm/composite.hpp"

namespace vorn {

namespace {

// Protocol strings the node uses; a peer can speak each protocol with this node only under the
// same string.
constexpr const char* kKademliaProtocol = "/vorn/kad/1.0.0";
constexpr const char* kIdentifyProtocolVersion = "/vorn/id/1.0.0";
constexpr const char* kDirectMessageProtocol = "/vorn/dm/1.0.0";

// Puts the check message outermost around the cause, which is the message that
// is_behaviour_check_failure later compares.
p2p::Failure check_failed(std::string_view check, const p2p::Error& cause) {
    return p2p::fail(cause.context(std::string(check)));
}

// The config is validated before anything is built. The record store belongs to the local peer and
// uses default store settings.
p2p::Result<p2p::kad::Behaviour> make_kademlia(const p2p::PeerId& local, p2p::kad::Config config) {
    if (auto valid = p2p::kad::validate_config(config); !valid) return check_failed(kKademliaConfigCheck, valid.error());
    p2p::kad::MemoryStore store(local, p2p::kad::StoreConfig{});
    return p2p::kad::Behaviour(local, std::move(store), std::move(config));
}

// A creation failure is wrapped with the mDNS check message.
p2p::Result<std::unique_ptr<p2p::mdns::Behaviour>> make_mdns(const p2p::PeerId& local, p2p::mdns::Config config) {
    auto mdns = p2p::mdns::Behaviour::create(local, std::move(config));
    if (!mdns) return check_failed(kMdnsCheck, mdns.error());
    return std::move(*mdns);
}

p2p::Result<p2p::gossipsub::Behaviour> make_gossipsub(const p2p::Ed25519Keypair& keypair,
                                                      p2p::gossipsub::Config config) {
    // create checks the config too; checked here first for the message of its own.
    if (auto valid = p2p::gossipsub::validate_config(config); !valid)
        return check_failed(kGossipsubConfigCheck, valid.error());
    // Set after validation, so messages are signed with the node's own keypair whatever
    // authenticity the settings held.
    config.authenticity.emplace<p2p::gossipsub::Signed>(p2p::gossipsub::Signed{keypair});
    auto gossipsub = p2p::gossipsub::Behaviour::create(std::move(config));
    if (!gossipsub) return check_failed(kGossipsubCheck, gossipsub.error());
    return std::move(*gossipsub);
}

p2p::identify::Behaviour make_identify(const p2p::Ed25519Keypair& keypair) {
    // Identify advertises the node's public key along with the node's own protocol version string.
    p2p::identify::Config config{keypair.public_key()};
    config.protocol_version = kIdentifyProtocolVersion;
    return p2p::identify::Behaviour(std::move(config));
}

// Registers one direct-message protocol with full support, so the node both sends requests and
// answers them. It uses a DmCodec with its default limits.
DmBehaviour make_request_response() {
    std::vector<p2p::request_response::ProtocolEntry> protocols;
    protocols.push_back(p2p::request_response::ProtocolEntry{kDirectMessageProtocol,
                                                             p2p::request_response::ProtocolSupport::full});
    return DmBehaviour(protocols, p2p::request_response::Config{}, DmCodec{});
}

}  // namespace

NodeBehaviour::NodeBehaviour(p2p::kad::Behaviour kademlia_member, std::unique_ptr<p2p::mdns::Behaviour> mdns_member,
                             p2p::gossipsub::Behaviour gossipsub_member, p2p::identify::Behaviour identify_member,
                             DmBehaviour request_response_member)
    : kademlia(std::move(kademlia_member)),
      mdns(std::move(mdns_member)),
      gossipsub(std::move(gossipsub_member)),
      identify(std::move(identify_member)),
      request_response(std::move(request_response_member)) {}

// Builds a fresh view over the five members on each call, bound by reference in declaration order.
// That order matches the alternatives of NodeBehaviourEvent, so an event's variant index names the
// member it came from.
auto NodeBehaviour::members() {
    return p2p::swarm::composite::Members<NodeBehaviourEvent, p2p::kad::Behaviour, p2p::mdns::Behaviour,
                                          p2p::gossipsub::Behaviour, p2p::identify::Behaviour, DmBehaviour>(
        kademlia, *mdns, gossipsub, identify, request_response);
}

// Each swarm operation is handed to the combined view, which visits the members in order.
p2p::Result<std::vector<p2p::Multiaddr>> NodeBehaviour::handle_pending_outbound_connection(
    p2p::swarm::ConnectionId connection, const std::optional<p2p::PeerId>& peer,
    std::span<const p2p::Multiaddr> addresses, p2p::swarm::Role role) {
    return members().handle_pending_outbound_connection(connection, peer, addresses, role);
}

p2p::Result<p2p::swarm::ConnectionHandlerPtr> NodeBehaviour::new_handler(const p2p::swarm::NewConnection& connection) {
    return members().new_handler(connection);
}

void NodeBehaviour::on_swarm_event(const p2p::swarm::FromSwarm& event) { members().on_swarm_event(event); }

void NodeBehaviour::on_connection_handler_event(const p2p::PeerId& peer, p2p::swarm::ConnectionId connection,
                                                p2p::AnyValue event) {
    members().on_connection_handler_event(peer, connection, std::move(event));
}

std::optional<p2p::swarm::ToSwarm<NodeBehaviourEvent>> NodeBehaviour::poll(p2p::swarm::PollContext& cx) {
    return members().poll(cx);
}

BehaviourSettings node_behaviour_settings() {
    BehaviourSettings settings;
    settings.kademlia.protocol_names = std::vector<std::string>(1, kKademliaProtocol);
    // Kademlia queries give up after 60 seconds.
    settings.kademlia.query_timeout = std::chrono::seconds(60);
    // Fixed server mode: we answer requests from the first connection on.
    settings.kademlia.mode = p2p::kad::Mode::server;
    // A small network: a thin mesh and a slow heartbeat are enough.
    settings.gossipsub.heartbeat_interval = std::chrono::seconds(5);
    settings.gossipsub.validation_mode = p2p::gossipsub::ValidationMode::permissive;
    // A mesh degree of 2 with bounds 1 and 4 keeps d_low ≤ d ≤ d_high. make_gossipsub validates
    // these values before use, so a change that breaks the config's rules makes build_behaviour
    // fail with the gossipsub config check message.
    settings.gossipsub.d = 2;
    settings.gossipsub.d_low = 1;
    settings.gossipsub.d_high = 4;
    settings.gossipsub.d_out = 1;
    return settings;
}

// Members are built in member order, and the first failure is returned as it is; the identify and
// request-response members cannot fail. The local peer id comes from the keypair's public key.
p2p::Result<std::unique_ptr<NodeBehaviour>> build_behaviour(const p2p::Ed25519Keypair& keypair,
                                                            const BehaviourSettings& settings) {
    p2p::PeerId local = p2p::PeerId::from_public_key(keypair.public_key());
    auto kademlia = make_kademlia(local, settings.kademlia);
    if (!kademlia) return kademlia.error();
    auto mdns = make_mdns(local, settings.mdns);
    if (!mdns) return mdns.error();
    auto gossipsub = make_gossipsub(keypair, settings.gossipsub);
    if (!gossipsub) return gossipsub.error();
    auto identify = make_identify(keypair);
    return std::make_unique<NodeBehaviour>(std::move(*kademlia), std::move(*mdns), std::move(*gossipsub),
                                           std::move(identify), make_request_response());
}

// Compares the outermost message exactly. An error built by check_failed(kMdnsCheck, cause)
// matches, but the same error wrapped in further context does not.
bool is_behaviour_check_failure(const p2p::Error& error) {
    static constexpr std::array<std::string_view, 4> kChecks{kKademliaConfigCheck, kMdnsCheck,
                                                             kGossipsubConfigCheck, kGossipsubCheck};
    for (std::string_view check : kChecks)
        if (error.message() == check) return true;
    return false;
}

}  // namespace vorn
