// Messages between a behaviour and its connection handlers cross the swarm in
// an AnyValue. Each engine declares one variant each way, after rust-libp2p:
// `handler::FromBehaviour` (commands) and `handler::ToBehaviour` (events). A
// value of another type is a programming error, caught in debug builds.
#pragma once

#include <cassert>
#include <optional>
#include <utility>

#include "p2p/base/any_value.hpp"

namespace p2p::swarm {

// The message of type T held by `value`, moved out; none (and an assertion in
// debug builds) when it holds anything else.
template <class T>
std::optional<T> take_message(AnyValue& value) {
    T* message = value.get_if<T>();
    assert(message && "a handler message of an unexpected type");
    if (!message) return std::nullopt;
    return std::move(*message);
}

}  // namespace p2p::swarm
