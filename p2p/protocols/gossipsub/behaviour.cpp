// Wiring of the gossipsub router to the swarm.
#include "p2p/protocols/gossipsub/behaviour.hpp"

#include <random>

#include "p2p/log/log.hpp"
#include "p2p/log/targets.hpp"
#include "p2p/protocols/gossipsub/rpc_codec.hpp"
#include "p2p/stream/length_prefixed.hpp"
#include "p2p/swarm/handler_message.hpp"

namespace p2p::gossipsub {
namespace {

PeerId local_peer_of(const MessageAuthenticity& authenticity) {
    // A signing peer's id is derived from its keypair's public key, so it matches the key behind
    // its signatures.
    if (auto* s = std::get_if<Signed>(&authenticity)) return PeerId::from_public_key(s->keypair.public_key());
    if (auto* a = std::get_if<Author>(&authenticity)) return a->peer;
    return PeerId::random();  // anonymous: no identity of ours is ever sent
}

}  // namespace

// The config and the pairing of authenticity with validation mode are both checked before any
// router is built; the first failure is returned.
Result<Behaviour> Behaviour::create(Config config) {
    if (auto valid = validate_config(config); !valid) return valid.error();
    if (auto ok = check_authenticity(config.authenticity, config.validation_mode); !ok) return ok.error();
    PeerId local = local_peer_of(config.authenticity);
    return Behaviour(std::move(local), std::move(config));
}

// The router's randomness is seeded once from std::random_device, and the frame limit is derived
// from max_transmit_size.
Behaviour::Behaviour(PeerId local, Config config)
    : router_(std::move(local), config, std::random_device{}()),
      max_frame_size_(rpc_size_limit(config.max_transmit_size)) {}

// Each public change wakes the action queue, so the swarm polls again and drain_router sends what
// the router queued.
Result<MessageId> Behaviour::publish(const TopicHash& topic, Bytes data) {
    auto id = router_.publish(topic, std::move(data), Clock::now());
    actions_.wake();
    return id;
}

Result<bool> Behaviour::subscribe(const TopicHash& topic) {
    auto r = router_.subscribe(topic, Clock::now());
    actions_.wake();
    return r;
}

bool Behaviour::unsubscribe(const TopicHash& topic) {
    bool r = router_.unsubscribe(topic, Clock::now());
    actions_.wake();
    return r;
}

void Behaviour::add_explicit_peer(const PeerId& peer) {
    router_.add_explicit_peer(peer);
    actions_.wake();
}

void Behaviour::remove_explicit_peer(const PeerId& peer) { router_.remove_explicit_peer(peer); }

// Every handler gets the same settings, taken from the router's config and the frame limit;
// new_handler ignores which connection it is for.
swarm::ConnectionHandlerPtr Behaviour::make_handler() const {
    const auto& c = router_.config();
    return std::make_unique<Handler>(
        HandlerSettings{c.protocols, max_frame_size_, c.send_queue_size, c.max_send_queue_bytes,
                        c.max_outbound_stream_attempts});
}

Result<swarm::ConnectionHandlerPtr> Behaviour::new_handler(const swarm::NewConnection&) { return make_handler(); }

void Behaviour::on_swarm_event(const swarm::FromSwarm& event) {
    // The connection table is updated first for every event, so drain_router always picks from the
    // current connections.
    connections_.on_swarm_event(event);
    if (auto* e = std::get_if<swarm::ConnectionEstablished>(&event)) {
        // The router only hears of a peer's first connection, with whether we dialled it, and of
        // its last one closing; other connections change only the table, and any other event
        // returns without a wake.
        if (e->other_established == 0) router_.add_peer(e->peer, e->endpoint.role == swarm::Role::dialer);
    } else if (auto* c = std::get_if<swarm::ConnectionClosed>(&event)) {
        if (c->remaining_established == 0) router_.remove_peer(c->peer);
    } else {
        return;
    }
    actions_.wake();
}

void Behaviour::on_connection_handler_event(const PeerId& peer, swarm::ConnectionId, AnyValue event) {
    // Values that are not ToBehaviour messages are dropped without a wake.
    auto message = swarm::take_message<handler::ToBehaviour>(event);
    if (!message) return;
    auto* e = &*message;
    if (auto* r = std::get_if<handler::ReceivedRpc>(e)) {
        router_.handle_rpc(peer, std::move(r->rpc), Clock::now());
    } else if (auto* n = std::get_if<handler::ProtocolNegotiated>(e)) {
        // The preferred (first) protocol is v1.1; the others are taken as v1.0.
        const auto& protocols = router_.config().protocols;
        // With protocols [A, B], a peer that negotiated A counts as v1.1 and one that negotiated B
        // as v1.0.
        bool preferred = !protocols.empty() && n->protocol == protocols.front();
        router_.set_peer_kind(peer, preferred ? PeerKind::meshsub_v1_1 : PeerKind::meshsub_v1_0);
    } else if (std::holds_alternative<handler::ProtocolNotSupported>(*e)) {
        // Only a peer whose kind is still unknown is marked as not supporting gossip, so a refusal
        // on one connection does not undo a protocol negotiated on another.
        if (router_.peer_kind(peer) == PeerKind::unknown) router_.set_peer_kind(peer, PeerKind::not_supported);
    } else if (auto* d = std::get_if<handler::FramesDropped>(e)) {
        // Dropped frames reach the application as a SlowPeer event carrying the handler's count.
        actions_.generate(events::SlowPeer{peer, d->count});
    } else if (std::holds_alternative<handler::PeerNotReading>(*e)) {
        // Its frames would all go to the connection that no longer carries gossip:
        // the peer leaves gossip until its connections are gone and it comes back.
        log::debug(log::target::kGossipsub, "Peer {} does not read its gossip: forgotten", peer);
        router_.remove_peer(peer);
    }
    actions_.wake();
}

void Behaviour::drain_router() {
    // Drains every queued router output in one pass; an RPC for a peer with no open connection is
    // dropped.
    while (auto out = router_.next_output()) {
        if (auto* s = std::get_if<SendRpc>(&*out)) {
            auto connections = connections_.of(s->peer);
            if (connections.empty()) continue;
            handler::SendFrames command;
            command.droppable = s->droppable;
            // An RPC over the frame limit is split into pieces, each encoded and length-prefixed
            // as its own frame, all sent in one command that keeps the RPC's droppable flag.
            for (auto& piece : split_rpc(std::move(s->rpc), max_frame_size_)) {
                Bytes framed;
                append_length_prefixed(framed, encode_rpc(piece));
                command.frames.push_back(std::move(framed));
            }
            // Every frame for a peer goes through its first connection, so they stay in order.
            actions_.notify_handler(s->peer, connections.front(), AnyValue(handler::FromBehaviour{std::move(command)}));
        } else if (auto* e = std::get_if<Event>(&*out)) {
            actions_.generate(std::move(*e));
        } else if (auto* d = std::get_if<DialPeer>(&*out)) {
            actions_.dial(swarm::DialOpts::to_peer(d->peer));
        }
    }
}

std::optional<swarm::ToSwarm<Event>> Behaviour::poll(swarm::PollContext& cx) {
    const auto& c = router_.config();
    // The heartbeat timer is built on the first poll, since only the poll context carries the
    // executor it runs on.
    if (!heartbeat_) heartbeat_.emplace(cx.executor, c.heartbeat_interval, c.heartbeat_initial_delay);
    // A due heartbeat runs before draining, so its outputs go out in this same poll.
    if (heartbeat_->poll_tick(cx.waker)) router_.heartbeat(Clock::now());
    drain_router();
    return actions_.poll(cx);
}

}  // namespace p2p::gossipsub
