// The dispatch of a behaviour made of several member behaviours: every
// operation visits the members in their order, handlers nest as pairs
// ((((m0, m1), m2), m3) ...), and events and commands carry one Tagged per level.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <tuple>
#include <utility>
#include <variant>
#include <vector>

#include "p2p/swarm/behaviour.hpp"
#include "p2p/swarm/select_handler.hpp"

namespace p2p::swarm::composite {

// Member `index` of `count` sits at the tag path: right for the last member,
// one more left outside for each member before it, and only lefts for member 0.
inline AnyValue wrap(std::size_t index, std::size_t count, AnyValue value) {
    std::size_t lefts = count - 1 - index;
    if (index > 0) value = AnyValue(Tagged{Side::right, std::move(value)});
    for (std::size_t i = 0; i < lefts; ++i) value = AnyValue(Tagged{Side::left, std::move(value)});
    return value;
}

struct Routed {
    std::size_t index;
    AnyValue value;
};

// Inverse of wrap; none for a value that is not tagged as wrap would tag it.
inline std::optional<Routed> unwrap(std::size_t count, AnyValue value) {
    for (std::size_t depth = 0; depth + 1 < count; ++depth) {
        auto* tagged = value.get_if<Tagged>();
        if (!tagged) return std::nullopt;
        AnyValue inner = std::move(tagged->value);
        if (tagged->side == Side::right) return Routed{count - 1 - depth, std::move(inner)};
        value = std::move(inner);
    }
    return Routed{0, std::move(value)};
}

// The members, borrowed for one call. `TEvent` is a std::variant whose
// alternative i holds member i's event.
template <class TEvent, class... TMembers>
class Members {
public:
    static constexpr std::size_t count = sizeof...(TMembers);

    explicit Members(TMembers&... members) : members_(members...) {}

    void on_swarm_event(const FromSwarm& event) {
        std::apply([&](auto&... m) { (m.on_swarm_event(event), ...); }, members_);
    }

    void on_connection_handler_event(const PeerId& peer, ConnectionId connection, AnyValue event) {
        auto routed = unwrap(count, std::move(event));
        if (!routed) return;
        visit_index(routed->index, [&](auto& member) {
            member.on_connection_handler_event(peer, connection, std::move(routed->value));
        });
    }

    // Each member's addresses appended in member order; the first refusal wins.
    Result<std::vector<Multiaddr>> handle_pending_outbound_connection(ConnectionId connection,
                                                                      const std::optional<PeerId>& peer,
                                                                      std::span<const Multiaddr> addresses,
                                                                      Role role) {
        std::vector<Multiaddr> all;
        std::optional<Error> refusal;
        std::apply(
            [&](auto&... m) {
                auto ask = [&](auto& member) {
                    if (refusal) return;
                    auto more = member.handle_pending_outbound_connection(connection, peer, addresses, role);
                    if (!more) {
                        refusal = more.error();
                        return;
                    }
                    for (auto& a : *more) all.push_back(std::move(a));
                };
                (ask(m), ...);
            },
            members_);
        if (refusal) return fail(std::move(*refusal));
        return all;
    }

    Result<ConnectionHandlerPtr> new_handler(const NewConnection& connection) {
        return build([&](auto& member) { return member.new_handler(connection); });
    }

    // The first member with an action decides; later members wait for the next poll.
    std::optional<ToSwarm<TEvent>> poll(PollContext& cx) { return poll_from<0>(cx); }

private:
    template <class Fn>
    void visit_index(std::size_t index, Fn&& fn) {
        visit_index_from<0>(index, fn);
    }
    template <std::size_t I, class Fn>
    void visit_index_from(std::size_t index, Fn& fn) {
        if constexpr (I < count) {
            if (index == I) {
                fn(std::get<I>(members_));
                return;
            }
            visit_index_from<I + 1>(index, fn);
        }
    }

    // Handlers built in member order and nested; a refusal drops those built.
    template <class Make>
    Result<ConnectionHandlerPtr> build(Make make) {
        ConnectionHandlerPtr nested;
        std::optional<Error> refusal;
        std::apply(
            [&](auto&... m) {
                auto add = [&](auto& member) {
                    if (refusal) return;
                    auto handler = make(member);
                    if (!handler) {
                        refusal = handler.error();
                        nested.reset();
                        return;
                    }
                    if (!nested)
                        nested = std::move(*handler);
                    else
                        nested = std::make_unique<SelectHandler>(std::move(nested), std::move(*handler));
                };
                (add(m), ...);
            },
            members_);
        if (refusal) return fail(std::move(*refusal));
        return nested;
    }

    template <std::size_t I>
    std::optional<ToSwarm<TEvent>> poll_from(PollContext& cx) {
        if constexpr (I == count) {
            return std::nullopt;
        } else {
            if (auto action = std::get<I>(members_).poll(cx)) return lift<I>(std::move(*action));
            return poll_from<I + 1>(cx);
        }
    }

    template <std::size_t I, class TMemberEvent>
    static ToSwarm<TEvent> lift(ToSwarm<TMemberEvent> action) {
        return std::visit(
            [](auto&& a) -> ToSwarm<TEvent> {
                using A = std::decay_t<decltype(a)>;
                if constexpr (std::is_same_v<A, GenerateEvent<TMemberEvent>>) {
                    return GenerateEvent<TEvent>{TEvent(std::in_place_index<I>, std::move(a.event))};
                } else if constexpr (std::is_same_v<A, NotifyHandler>) {
                    return NotifyHandler{std::move(a.peer), a.connection, wrap(I, count, std::move(a.command))};
                } else {
                    return std::move(a);
                }
            },
            std::move(action));
    }

    std::tuple<TMembers&...> members_;
};

}  // namespace p2p::swarm::composite
