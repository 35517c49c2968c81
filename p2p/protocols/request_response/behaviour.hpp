// The per-node side of request-response: sends requests to peers (dialling them
// when needed), hands inbound requests to the owner with a channel for the
// answer, and reports every exchange's end.
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <set>
#include <unordered_map>
#include <vector>

#include "p2p/protocols/address_book.hpp"
#include "p2p/protocols/request_response/handler.hpp"
#include "p2p/swarm/action_queue.hpp"
#include "p2p/swarm/behaviour.hpp"
#include "p2p/swarm/handler_message.hpp"
#include "p2p/swarm/peer_connections.hpp"

namespace p2p::request_response {

// Requests to a connected peer go straight to one of its connection handlers. Requests to an
// unconnected peer wait in awaiting_dial_ behind a single Dial and are sent once a connection is
// established. exchanges_ records the request ids pending on each connection: handler messages
// remove them and on_closed fails whatever remains. Every outcome becomes an Event queued in
// actions_, which poll drains.
template <Codec C>
class Behaviour final : public swarm::NetworkBehaviour<request_response::Event<typename C::Request, typename C::Response>> {
public:
    using Request = typename C::Request;
    using Response = typename C::Response;
    using Event = request_response::Event<Request, Response>;
    using ToSwarm = swarm::ToSwarm<Event>;
    using OutboundRequest = handler::OutboundRequest<Request>;

    // Refuses a config that fails validate_config.
    static Result<Behaviour> create(Config<C> config) {
        // Validation happens here, so handlers built from config_ never see an empty protocol list
        // or zero limits.
        if (auto valid = validate_config(config); !valid)
            return valid.error().context("Invalid request-response config");
        return Behaviour(std::move(config));
    }

    const Config<C>& config() const noexcept { return *config_; }

    // Sends `request` to `peer` on one of its connections, dialling it first when
    // there is none. The outcome arrives as a Response or an OutboundFailure.
    RequestId send_request(const PeerId& peer, Request request) {
        // Relaxed order is enough because only uniqueness matters. The counter is shared with the
        // handlers that number inbound requests, so inbound and outbound ids never collide.
        RequestId id = next_id_->fetch_add(1, std::memory_order_relaxed);
        auto connections = connections_.of(peer);
        if (!connections.empty()) {
            // Requests are spread over the peer's connections by id; for example, id 7 with 3
            // connections uses connections[1].
            send_on(peer, connections[id % connections.size()], OutboundRequest{id, std::move(request)});
            return id;
        }
        auto& waiting = awaiting_dial_[peer];
        // Only the first waiting request triggers a dial. Three requests made before the
        // connection exists cause one Dial, and all three are sent when it is established.
        bool dial = waiting.empty();
        waiting.push_back(OutboundRequest{id, std::move(request)});
        if (dial) push(swarm::Dial{swarm::DialOpts::to_peer(peer)});
        return id;
    }

    // Answers an inbound request. The response comes back when the channel is gone
    // (the peer disconnected, or the exchange timed out); nothing when it was sent
    // on its way (ResponseSent or InboundFailure follows).
    std::optional<Response> send_response(ResponseChannel<Response> channel, Response response) {
        // Consumes the channel, so each inbound request can be answered at most once.
        return std::move(channel).send(std::move(response));
    }

    // Remembers an address to try when `peer` is dialled.
    void add_address(const PeerId& peer, const Multiaddr& address) { addresses_.add(peer, address); }

    bool is_connected(const PeerId& peer) const { return connections_.is_connected(peer); }

    // Addresses for an outbound dial come in two groups: first the remote addresses of this peer's
    // current dialled connections, then the address book's. A dial without a known peer gets an
    // empty list.
    Result<std::vector<Multiaddr>> handle_pending_outbound_connection(swarm::ConnectionId,
                                                                      const std::optional<PeerId>& peer,
                                                                      std::span<const Multiaddr>, swarm::Role) override {
        std::vector<Multiaddr> out;
        if (!peer) return out;
        for (auto id : connections_.of(*peer))
            if (auto it = exchanges_.find(id); it != exchanges_.end() && it->second.remote_address)
                out.push_back(*it->second.remote_address);
        for (auto& a : addresses_.addresses(*peer)) out.push_back(std::move(a));
        return out;
    }

    Result<swarm::ConnectionHandlerPtr> new_handler(const swarm::NewConnection&) override { return make_handler(); }

    void on_swarm_event(const swarm::FromSwarm& event) override {
        // connections_ sees the event before the cases below, so the is_connected check on a dial
        // failure already reflects it.
        connections_.on_swarm_event(event);
        if (auto* established = std::get_if<swarm::ConnectionEstablished>(&event)) {
            on_established(*established);
        } else if (auto* closed = std::get_if<swarm::ConnectionClosed>(&event)) {
            on_closed(*closed);
        } else if (auto* failure = std::get_if<swarm::DialFailure>(&event)) {
            // A failure without a peer, or for a peer that is connected anyway, leaves the waiting
            // requests alone; on_established sends them instead.
            if (!failure->peer || connections_.is_connected(*failure->peer)) return;
            auto it = awaiting_dial_.find(*failure->peer);
            if (it == awaiting_dial_.end()) return;
            // Every waiting request fails with no connection and the dial's error, and the queue
            // is dropped.
            for (auto& request : it->second)
                push(swarm::GenerateEvent<Event>{OutboundFailure{
                    *failure->peer, std::nullopt, request.id, ExchangeError{FailureKind::dial_failure, failure->error}}});
            awaiting_dial_.erase(it);
        }
    }

    void on_connection_handler_event(const PeerId& peer, swarm::ConnectionId connection, AnyValue event) override {
        // Messages of any other type are ignored.
        auto message = swarm::take_message<handler::ToBehaviour<Request, Response>>(event);
        if (!message) return;
        auto* e = &*message;
        auto found = exchanges_.find(connection);
        // conn is null for a connection not tracked in exchanges_. The event is still reported,
        // but no bookkeeping is done.
        Exchanges* conn = found == exchanges_.end() ? nullptr : &found->second;
        if (auto* r = std::get_if<handler::InboundRequest<Request, Response>>(e)) {
            // Inbound ids are tracked so that a close before the answer reports an InboundFailure
            // for them.
            if (conn) conn->pending_inbound.insert(r->id);
            push(swarm::GenerateEvent<Event>{Message<Request, Response>{
                peer, connection,
                request_response::Request<Request, Response>{r->id, std::move(r->request), std::move(r->channel)}}});
        } else if (auto* sent = std::get_if<handler::ResponseSent>(e)) {
            if (conn) conn->pending_inbound.erase(sent->id);
            push(swarm::GenerateEvent<Event>{ResponseSent{peer, connection, sent->id}});
        } else if (auto* in_failed = std::get_if<handler::InboundFailed>(e)) {
            if (conn) conn->pending_inbound.erase(in_failed->id);
            push(swarm::GenerateEvent<Event>{InboundFailure{peer, connection, in_failed->id, std::move(in_failed->error)}});
        } else if (auto* received = std::get_if<handler::ResponseReceived<Response>>(e)) {
            if (conn) conn->pending_outbound.erase(received->id);
            push(swarm::GenerateEvent<Event>{Message<Request, Response>{
                peer, connection, request_response::Response<Response>{received->id, std::move(received->response)}}});
        } else if (auto* out_failed = std::get_if<handler::OutboundFailed>(e)) {
            if (conn) conn->pending_outbound.erase(out_failed->id);
            push(swarm::GenerateEvent<Event>{OutboundFailure{peer, connection, out_failed->id, std::move(out_failed->error)}});
        }
    }

    std::optional<ToSwarm> poll(swarm::PollContext& cx) override {
        return actions_.poll(cx);
    }

private:
    // The exchanges under way on one established connection, so that its close
    // can fail them.
    struct Exchanges {
        // Filled only for connections we dialled; handle_pending_outbound_connection offers it
        // again on later dials.
        std::optional<Multiaddr> remote_address;  // the dialled address; none for accepted connections
        std::set<RequestId> pending_outbound;
        std::set<RequestId> pending_inbound;
    };

    // Ids start at 1. The address book takes its limits from the validated config.
    explicit Behaviour(Config<C> config)
        : config_(std::make_shared<const Config<C>>(std::move(config))),
          next_id_(std::make_shared<std::atomic<RequestId>>(1)),
          addresses_(config_->address_cache_size, config_->max_addresses_per_peer) {}

    swarm::ConnectionHandlerPtr make_handler() { return std::make_unique<Handler<C>>(config_, next_id_); }

    void push(ToSwarm action) { actions_.push(std::move(action)); }

    void send_on(const PeerId& peer, swarm::ConnectionId connection, OutboundRequest request) {
        // The id is recorded before the handler is notified, so a close that comes before the
        // response still reports this request.
        exchanges_[connection].pending_outbound.insert(request.id);
        actions_.notify_handler(peer, connection, AnyValue(handler::FromBehaviour<Request>{std::move(request)}));
    }

    void on_established(const swarm::ConnectionEstablished& e) {
        std::optional<Multiaddr> remote;
        // Only a dialled connection's remote address is remembered, both here and in the address
        // book.
        if (e.endpoint.role == swarm::Role::dialer) {
            remote = e.endpoint.remote_address;
            addresses_.add(e.peer, e.endpoint.remote_address);
        }
        // Replaces any earlier entry under this connection id with an empty one.
        exchanges_[e.connection] = Exchanges{std::move(remote), {}, {}};
        auto waiting = awaiting_dial_.find(e.peer);
        if (waiting == awaiting_dial_.end()) return;
        // All of the peer's waiting requests go to the first connection that is established.
        for (auto& request : waiting->second) send_on(e.peer, e.connection, std::move(request));
        awaiting_dial_.erase(waiting);
    }

    void on_closed(const swarm::ConnectionClosed& e) {
        auto it = exchanges_.find(e.connection);
        if (it == exchanges_.end()) return;
        // Every pending exchange, outbound then inbound, each in ascending id order because the
        // sets are ordered, fails as connection_closed before the entry is removed.
        for (RequestId id : it->second.pending_outbound)
            push(swarm::GenerateEvent<Event>{OutboundFailure{
                e.peer, e.connection, id, ExchangeError{FailureKind::connection_closed, Error("connection closed")}}});
        for (RequestId id : it->second.pending_inbound)
            push(swarm::GenerateEvent<Event>{InboundFailure{
                e.peer, e.connection, id, ExchangeError{FailureKind::connection_closed, Error("connection closed")}}});
        exchanges_.erase(it);
    }

    std::shared_ptr<const Config<C>> config_;          // shared with the handlers
    std::shared_ptr<std::atomic<RequestId>> next_id_;  // shared with handlers, which number inbound requests
    swarm::PeerConnections connections_;
    std::unordered_map<swarm::ConnectionId, Exchanges> exchanges_;  // one per established connection
    std::unordered_map<PeerId, std::vector<OutboundRequest>> awaiting_dial_;
    protocols::AddressBook addresses_;
    swarm::ActionQueue<Event> actions_;
};

}  // namespace p2p::request_response
