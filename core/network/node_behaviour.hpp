// The node's composite network behaviour: five protocol engines driven as one
// by the swarm, and the event that says which engine spoke.
#pragma once

#include <memory>
#include <string_view>
#include <variant>

#include "core/dm_record.hpp"
#include "core/network/dm_codec.hpp"
#include "p2p/crypto/keys.hpp"
#include "p2p/protocols/gossipsub/behaviour.hpp"
#include "p2p/protocols/identify/behaviour.hpp"
#include "p2p/protocols/kad/behaviour.hpp"
#include "p2p/protocols/mdns/behaviour.hpp"
#include "p2p/protocols/request_response/behaviour.hpp"
#include "p2p/swarm/behaviour.hpp"

namespace vorn {

using DmBehaviour = p2p::request_response::Behaviour<DmCodec>;
using DmEvent = DmBehaviour::Event;

// One alternative per member, in member order.
using NodeBehaviourEvent =
    std::variant<p2p::kad::Event, p2p::mdns::Event, p2p::gossipsub::Event, p2p::identify::Event, DmEvent>;

class NodeBehaviour final : public p2p::swarm::NetworkBehaviour<NodeBehaviourEvent> {
public:
    NodeBehaviour(p2p::kad::Behaviour kademlia, p2p::mdns::Behaviour mdns, p2p::gossipsub::Behaviour gossipsub,
                  p2p::identify::Behaviour identify, DmBehaviour request_response);

    // Declaration order is dispatch order: every operation visits them so.
    p2p::kad::Behaviour kademlia;
    p2p::mdns::Behaviour mdns;
    p2p::gossipsub::Behaviour gossipsub;
    p2p::identify::Behaviour identify;
    DmBehaviour request_response;

    p2p::Result<std::vector<p2p::Multiaddr>> handle_pending_outbound_connection(
        p2p::swarm::ConnectionId connection, const std::optional<p2p::PeerId>& peer,
        std::span<const p2p::Multiaddr> addresses, p2p::swarm::Role role) override;
    p2p::Result<p2p::swarm::ConnectionHandlerPtr> new_handler(const p2p::swarm::NewConnection& connection) override;
    void on_swarm_event(const p2p::swarm::FromSwarm& event) override;
    void on_connection_handler_event(const p2p::PeerId& peer, p2p::swarm::ConnectionId connection,
                                     p2p::AnyValue event) override;
    std::optional<p2p::swarm::ToSwarm<NodeBehaviourEvent>> poll(p2p::swarm::PollContext& cx) override;

private:
    auto members();
};

// What the members are built with; node_behaviour_settings() gives the node's.
struct BehaviourSettings {
    p2p::kad::Config kademlia;
    p2p::mdns::Config mdns;
    p2p::gossipsub::Config gossipsub;
};

BehaviourSettings node_behaviour_settings();

// The messages of the set-up checks that can fail. The program ends with the
// check's message and the cause, as the error of build_behaviour reads.
inline constexpr std::string_view kKademliaConfigCheck = "Invalid Kademlia config";
inline constexpr std::string_view kMdnsCheck = "Failed to create mDNS behaviour";
inline constexpr std::string_view kGossipsubConfigCheck = "Valid gossipsub config";
inline constexpr std::string_view kGossipsubCheck = "Failed to create gossipsub behaviour";

// Builds the five members. A failed check gives its message around the cause.
p2p::Result<std::unique_ptr<NodeBehaviour>> build_behaviour(const p2p::Ed25519Keypair& keypair,
                                                            const BehaviourSettings& settings = node_behaviour_settings());

// True when `error` is a failed set-up check of build_behaviour (the outermost
// message is one of the check messages above).
bool is_behaviour_check_failure(const p2p::Error& error);

}  // namespace vorn
