// Our swarm with the stream test behaviour speaking one echo protocol: the node
// the swarm tests start, and a predicate for waiting on one kind of swarm event.
#pragma once

#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "tests/support/stream_behaviour.hpp"
#include "tests/support/swarm_harness.hpp"

namespace vorn_test {

using EchoHarness = SwarmHarness<StreamBehaviour>;

inline constexpr const char* kEcho = "/test/echo/1.0.0";

inline std::unique_ptr<EchoHarness> make_echo_swarm(p2p::swarm::SwarmConfig config = {}) {
    return std::make_unique<EchoHarness>(std::make_unique<StreamBehaviour>(std::vector<std::string>{kEcho}), config,
                                         2);
}

// True for a swarm event of kind E.
template <class E>
inline auto is = [](const EchoHarness::Event& e) { return std::holds_alternative<E>(e); };

}  // namespace vorn_test
