// The gossipsub network behaviour: the router driven by the swarm. It builds a
// handler per connection, turns handler events into router calls, runs the
// heartbeat, and hands the router's frames to the connections.
#pragma once

#include <optional>

#include "p2p/protocols/gossipsub/handler.hpp"
#include "p2p/protocols/gossipsub/router.hpp"
#include "p2p/runtime/delay.hpp"
#include "p2p/swarm/action_queue.hpp"
#include "p2p/swarm/behaviour.hpp"
#include "p2p/swarm/peer_connections.hpp"

namespace p2p::gossipsub {

class Behaviour final : public swarm::NetworkBehaviour<Event> {
public:
    // Refuses a config that fails validate_config, anonymous validation unless we
    // also publish anonymously, and strict validation unless we sign.
    static Result<Behaviour> create(Config config);

    Behaviour(Behaviour&&) = default;

    // The id of the published message; errors: MessageTooLarge, Duplicate, InsufficientPeers.
    Result<MessageId> publish(const TopicHash& topic, Bytes data);
    // True when newly subscribed, false when we already were.
    Result<bool> subscribe(const TopicHash& topic);
    bool unsubscribe(const TopicHash& topic);
    void add_explicit_peer(const PeerId& peer);
    void remove_explicit_peer(const PeerId& peer);

    const Router& router() const { return router_; }
    const PeerId& local_peer() const { return router_.local_peer(); }

    Result<swarm::ConnectionHandlerPtr> new_handler(const swarm::NewConnection& connection) override;
    void on_swarm_event(const swarm::FromSwarm& event) override;
    void on_connection_handler_event(const PeerId& peer, swarm::ConnectionId connection, AnyValue event) override;
    std::optional<swarm::ToSwarm<Event>> poll(swarm::PollContext& cx) override;

private:
    Behaviour(PeerId local, Config config);

    swarm::ConnectionHandlerPtr make_handler() const;
    void drain_router();

    Router router_;
    std::size_t max_frame_size_;
    swarm::PeerConnections connections_;
    swarm::ActionQueue<Event> actions_;
    std::optional<rt::Interval> heartbeat_;
};

}  // namespace p2p::gossipsub
