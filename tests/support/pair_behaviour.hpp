// A test-only composite of two behaviours (for instance Kademlia beside a ping
// responder), with their handlers side by side on each connection. Handler
// events and commands carry a side tag.
#pragma once

#include <algorithm>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "p2p/swarm/behaviour.hpp"

namespace vorn_test {

// Index 0 holds `A`'s events and index 1 holds `B`'s, so one `A` and one `B` event type stay apart
// even when they are the same type.
template <class A, class B>
using PairEvent = std::variant<typename A::Event, typename B::Event>;

// `left` true routes to the `A` side and false to the `B` side; `value` is the inner payload,
// unwrapped before it is delivered.
struct Tagged {
    bool left = true;
    p2p::AnyValue value;
};

class PairHandler final : public p2p::swarm::ConnectionHandler {
public:
    PairHandler(p2p::swarm::ConnectionHandlerPtr left, p2p::swarm::ConnectionHandlerPtr right)
        : left_(std::move(left)), right_(std::move(right)) {}

    // Left protocols come first, then right ones; a protocol both sides list appears twice.
    std::vector<std::string> inbound_protocols() const override {
        auto all = left_->inbound_protocols();
        auto more = right_->inbound_protocols();
        all.insert(all.end(), more.begin(), more.end());
        return all;
    }
    // A protocol in both lists goes to the left handler; any protocol not in the left list goes to
    // the right, listed there or not.
    void on_inbound_stream(std::string protocol, p2p::ByteStreamPtr stream) override {
        auto l = left_->inbound_protocols();
        if (std::find(l.begin(), l.end(), protocol) != l.end())
            left_->on_inbound_stream(std::move(protocol), std::move(stream));
        else
            right_->on_inbound_stream(std::move(protocol), std::move(stream));
    }
    // `info` must be `Tagged`, as `wrap` makes every `OpenStream` info; the pointer is used
    // unchecked.
    void on_outbound_stream(std::string protocol, p2p::ByteStreamPtr stream, p2p::AnyValue info) override {
        auto* t = info.get_if<Tagged>();
        (t->left ? left_ : right_)->on_outbound_stream(std::move(protocol), std::move(stream), std::move(t->value));
    }
    void on_outbound_failure(p2p::AnyValue info, p2p::Error error) override {
        auto* t = info.get_if<Tagged>();
        (t->left ? left_ : right_)->on_outbound_failure(std::move(t->value), std::move(error));
    }
    // Commands arrive tagged by `PairBehaviour::wrap` for `NotifyHandler`.
    void on_behaviour_command(p2p::AnyValue command) override {
        auto* t = command.get_if<Tagged>();
        (t->left ? left_ : right_)->on_behaviour_command(std::move(t->value));
    }
    // Both handlers see the same local and remote protocol lists.
    void on_local_protocols(const std::vector<std::string>& p) override {
        left_->on_local_protocols(p);
        right_->on_local_protocols(p);
    }
    void on_remote_protocols(const std::vector<std::string>& p) override {
        left_->on_remote_protocols(p);
        right_->on_remote_protocols(p);
    }
    // The connection stays up while either side wants it.
    bool keep_alive() const override { return left_->keep_alive() || right_->keep_alive(); }
    // The left handler is polled first, so the right one is polled only when the left has nothing
    // to do.
    std::optional<p2p::swarm::HandlerAction> poll(p2p::swarm::HandlerContext& cx) override {
        if (auto a = wrap(left_->poll(cx), true)) return a;
        return wrap(right_->poll(cx), false);
    }

private:
    // Only `NotifyBehaviour` events and `OpenStream` infos are tagged, since only those come back
    // through this handler; every other action passes through unchanged.
    static std::optional<p2p::swarm::HandlerAction> wrap(std::optional<p2p::swarm::HandlerAction> a, bool left) {
        if (!a) return a;
        if (auto* n = std::get_if<p2p::swarm::NotifyBehaviour>(&*a))
            return p2p::swarm::HandlerAction{p2p::swarm::NotifyBehaviour{Tagged{left, std::move(n->event)}}};
        if (auto* o = std::get_if<p2p::swarm::OpenStream>(&*a))
            return p2p::swarm::HandlerAction{
                p2p::swarm::OpenStream{std::move(o->protocols), Tagged{left, std::move(o->info)}}};
        return a;
    }
    p2p::swarm::ConnectionHandlerPtr left_;
    p2p::swarm::ConnectionHandlerPtr right_;
};

template <class A, class B>
class PairBehaviour final : public p2p::swarm::NetworkBehaviour<PairEvent<A, B>> {
public:
    using Event = PairEvent<A, B>;
    PairBehaviour(std::unique_ptr<A> a, std::unique_ptr<B> b) : a_(std::move(a)), b_(std::move(b)) {}

    A& left() { return *a_; }
    B& right() { return *b_; }

    // Both sides get the same arguments. The first error is returned, and the right side is not
    // asked when the left fails. Otherwise the address lists are joined with the left's first.
    p2p::Result<std::vector<p2p::Multiaddr>> handle_pending_outbound_connection(
        p2p::swarm::ConnectionId c, const std::optional<p2p::PeerId>& peer, std::span<const p2p::Multiaddr> addrs,
        p2p::swarm::Role role) override {
        auto l = a_->handle_pending_outbound_connection(c, peer, addrs, role);
        if (!l) return l;
        auto r = b_->handle_pending_outbound_connection(c, peer, addrs, role);
        if (!r) return r;
        l->insert(l->end(), r->begin(), r->end());
        return l;
    }
    // If the left side fails, the right is never asked. If the right fails, the left handler that
    // was already built is dropped.
    p2p::Result<p2p::swarm::ConnectionHandlerPtr> new_handler(const p2p::swarm::NewConnection& connection) override {
        auto l = a_->new_handler(connection);
        if (!l) return l;
        auto r = b_->new_handler(connection);
        if (!r) return r;
        return p2p::swarm::ConnectionHandlerPtr(std::make_unique<PairHandler>(std::move(*l), std::move(*r)));
    }
    void on_swarm_event(const p2p::swarm::FromSwarm& e) override {
        a_->on_swarm_event(e);
        b_->on_swarm_event(e);
    }
    // Events here come from `PairHandler::wrap`, so they are `Tagged`; the pointer is used
    // unchecked.
    void on_connection_handler_event(const p2p::PeerId& peer, p2p::swarm::ConnectionId c, p2p::AnyValue e) override {
        auto* t = e.get_if<Tagged>();
        if (t->left)
            a_->on_connection_handler_event(peer, c, std::move(t->value));
        else
            b_->on_connection_handler_event(peer, c, std::move(t->value));
    }
    // As in the handler, the left behaviour takes priority in each poll.
    std::optional<p2p::swarm::ToSwarm<Event>> poll(p2p::swarm::PollContext& cx) override {
        if (auto a = a_->poll(cx)) return wrap<0>(std::move(*a));
        if (auto b = b_->poll(cx)) return wrap<1>(std::move(*b));
        return std::nullopt;
    }

private:
    // `Side` chooses both the `Event` variant index and the tag: 0 means left.
    template <std::size_t Side, class Inner>
    static p2p::swarm::ToSwarm<Event> wrap(p2p::swarm::ToSwarm<Inner> action) {
        constexpr bool left = Side == 0;
        return std::visit(
            [&](auto&& x) -> p2p::swarm::ToSwarm<Event> {
                using T = std::decay_t<decltype(x)>;
                if constexpr (std::is_same_v<T, p2p::swarm::GenerateEvent<Inner>>) {
                    // Builds `Event` by index, not by type, so the result is right even when
                    // `A::Event` and `B::Event` are the same type.
                    return p2p::swarm::GenerateEvent<Event>{Event(std::in_place_index<Side>, std::move(x.event))};
                } else if constexpr (std::is_same_v<T, p2p::swarm::NotifyHandler>) {
                    // The command is tagged so that `PairHandler::on_behaviour_command` hands it
                    // to the matching side.
                    return p2p::swarm::NotifyHandler{std::move(x.peer), x.connection, Tagged{left, std::move(x.command)}};
                } else {
                    // Any other alternative is moved across as it is; this compiles only for
                    // alternatives that are the same type in `ToSwarm<Inner>` and
                    // `ToSwarm<Event>`.
                    return std::move(x);
                }
            },
            std::move(action));
    }
    std::unique_ptr<A> a_;
    std::unique_ptr<B> b_;
};

}  // namespace vorn_test
