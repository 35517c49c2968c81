// An in-memory network of Kademlia engines for tests: what an engine asks of
// its handlers is encoded, decoded and handed to the addressed engine as its
// handler would, dials connect at once, and time moves only when told.
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "p2p/protocols/kad/engine.hpp"
#include "p2p/stream/stream_errors.hpp"

namespace kad_test {

using namespace p2p::kad;

struct Net {
    struct Node {
        p2p::PeerId id;
        p2p::Multiaddr address;
        std::unique_ptr<Engine> engine;
        std::vector<Event> events;
        bool silent = false;  // takes requests in and never answers
    };
    // A request in flight: the asker and its query.
    struct InFlight {
        std::size_t from;
        QueryId query;
    };

    boost::asio::io_context io;  // only lends the poll context an executor; nothing runs on it
    std::vector<Node> nodes;
    std::map<p2p::PeerId, std::size_t> index;
    std::map<std::pair<std::size_t, std::size_t>, p2p::swarm::ConnectionId> connections;  // (dialer, listener)
    std::map<std::pair<std::size_t, std::uint64_t>, InFlight> in_flight;                 // (answerer, request id)
    p2p::swarm::ConnectionId next_connection = 1;
    std::uint64_t next_request = 1;
    Clock::time_point now = Clock::now();

    // Adds a node and polls it once, which starts its schedules at `now`.
    std::size_t add(Config config) {
        std::size_t i = nodes.size();
        auto id = p2p::PeerId::random();
        config.local_peer = id;
        auto engine = Engine::create(std::move(config));
        EXPECT_TRUE(engine.ok());
        auto address = *p2p::Multiaddr::from_string("/ip4/127.0.0.1/tcp/" + std::to_string(4000 + i));
        nodes.push_back(Node{id, address, std::make_unique<Engine>(std::move(*engine)), {}, false});
        index.emplace(id, i);
        settle();
        return i;
    }

    Engine& at(std::size_t i) { return *nodes[i].engine; }
    const p2p::PeerId& id(std::size_t i) const { return nodes[i].id; }

    // i learns j's address (as the owner would tell it).
    RoutingUpdate know(std::size_t i, std::size_t j) {
        auto update = at(i).add_address(id(j), nodes[j].address, now);
        settle();
        return update;
    }

    // Delivers until nobody has anything left (bounded).
    void settle() {
        p2p::swarm::PollContext cx{p2p::rt::Waker(), io.get_executor()};
        for (int round = 0; round < 100'000; ++round) {
            bool any = false;
            for (std::size_t i = 0; i < nodes.size(); ++i) {
                while (auto action = at(i).poll(cx, now)) {
                    any = true;
                    act(i, std::move(*action));
                }
            }
            if (!any) return;
        }
        FAIL() << "network did not settle";
    }

    // Moves the clock to `until`, stopping at every timer an engine set on the
    // way (as the swarm's wake-up would), and delivers what each one caused.
    void advance_to(Clock::time_point until) {
        for (int step = 0; step < 100'000; ++step) {
            std::optional<Clock::time_point> next;
            for (auto& n : nodes)
                if (auto t = n.engine->next_deadline(); t && (!next || *t < *next)) next = t;
            if (!next || *next > until) break;
            now = std::max(now, *next);
            settle();
        }
        now = until;
        settle();
    }
    void advance(Clock::duration by) { advance_to(now + by); }

    // The final reports of a node's queries of type T (a *Result variant).
    template <class T>
    std::vector<T> finished(std::size_t i, QueryId query) const {
        std::vector<T> out;
        for (const auto& e : nodes[i].events)
            if (auto* p = std::get_if<OutboundQueryProgressed>(&e); p && p->id == query && p->step.last)
                if (auto* r = std::get_if<T>(&p->result)) out.push_back(*r);
        return out;
    }
    bool ended(std::size_t i, QueryId query) const {
        for (const auto& e : nodes[i].events)
            if (auto* p = std::get_if<OutboundQueryProgressed>(&e); p && p->id == query && p->step.last) return true;
        return false;
    }

private:
    void act(std::size_t i, p2p::swarm::ToSwarm<Event> action) {
        if (auto* e = std::get_if<p2p::swarm::GenerateEvent<Event>>(&action)) {
            nodes[i].events.push_back(std::move(e->event));
        } else if (auto* d = std::get_if<p2p::swarm::Dial>(&action)) {
            ASSERT_TRUE(d->opts.peer.has_value());
            connect(i, index.at(*d->opts.peer));
        } else if (auto* n = std::get_if<p2p::swarm::NotifyHandler>(&action)) {
            auto* message = n->command.get_if<handler::FromBehaviour>();
            ASSERT_NE(message, nullptr);
            std::visit([&](auto& m) { deliver(i, index.at(n->peer), std::move(m)); }, *message);
        }
    }

    p2p::swarm::ConnectionId connection_of(std::size_t a, std::size_t b) const {
        if (auto it = connections.find({a, b}); it != connections.end()) return it->second;
        return connections.at({b, a});
    }

    void connect(std::size_t dialer, std::size_t listener) {
        if (connections.contains({dialer, listener}) || connections.contains({listener, dialer})) return;
        auto c = next_connection++;
        connections[{dialer, listener}] = c;
        at(dialer).on_swarm_event(p2p::swarm::ConnectionEstablished{
            id(listener), c, p2p::swarm::ConnectedPoint{p2p::swarm::Role::dialer, nodes[listener].address, {}}, 0});
        at(listener).on_swarm_event(p2p::swarm::ConnectionEstablished{
            id(dialer), c,
            p2p::swarm::ConnectedPoint{p2p::swarm::Role::listener, nodes[dialer].address, nodes[listener].address}, 0});
        // Both handlers learn that the other side speaks the protocol.
        at(dialer).on_handler_event(id(listener), c, handler::ProtocolConfirmed{}, now);
        at(listener).on_handler_event(id(dialer), c, handler::ProtocolConfirmed{}, now);
    }

    static Message wire(const Message& m) {
        auto decoded = decode_message(encode_message(m));
        EXPECT_TRUE(decoded.ok());
        return decoded.ok() ? std::move(*decoded) : Message{};
    }

    void deliver(std::size_t from, std::size_t to, handler::SendRequest request) {
        if (nodes[to].silent) return;
        auto id_ = next_request++;
        in_flight[{to, id_}] = InFlight{from, request.query};
        at(to).on_handler_event(id(from), connection_of(from, to), handler::InboundRequest{id_, wire(request.message)},
                                now);
    }
    void deliver(std::size_t from, std::size_t, handler::SendResponse response) {
        if (auto f = take(from, response.request_id))
            at(f->from).on_handler_event(id(from), connection_of(from, f->from),
                                         handler::Response{f->query, wire(response.message)}, now);
    }
    void deliver(std::size_t from, std::size_t, handler::InboundHandled handled) {
        if (auto f = take(from, handled.request_id))
            at(f->from).on_handler_event(id(from), connection_of(from, f->from), handler::Response{f->query, std::nullopt},
                                         now);
    }
    void deliver(std::size_t from, std::size_t, handler::ResetInbound reset) {
        if (auto f = take(from, reset.request_id))
            at(f->from).on_handler_event(
                id(from), connection_of(from, f->from),
                handler::RequestFailed{f->query, p2p::stream_error(p2p::StreamError::reset, "reset by the peer")}, now);
    }

    std::optional<InFlight> take(std::size_t answerer, std::uint64_t request_id) {
        auto it = in_flight.find({answerer, request_id});
        if (it == in_flight.end()) return std::nullopt;
        auto f = it->second;
        in_flight.erase(it);
        return f;
    }
};

}  // namespace kad_test
