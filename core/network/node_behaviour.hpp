// The node's composite network behaviour: five protocol engines driven as one
// by the swarm, and the event that says which engine spoke.
#pragma once

#include <memory>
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
    NodeBehaviour(p2p::kad::Behaviour kademlia, std::unique_ptr<p2p::mdns::Behaviour> mdns,
                  p2p::gossipsub::Behaviour gossipsub, p2p::identify::Behaviour identify, DmBehaviour request_response);

    // Declaration order is dispatch order: every operation visits them so.
    p2p::kad::Behaviour kademlia;
    std::unique_ptr<p2p::mdns::Behaviour> mdns;  // made only through its factory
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

// Builds the five members with the node's settings. A failed mDNS set-up or a
// refused gossipsub configuration stops the program with its message.
std::unique_ptr<NodeBehaviour> build_behaviour(const p2p::Ed25519Keypair& keypair);

}  // namespace vorn
