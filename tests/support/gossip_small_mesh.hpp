// The small gossipsub mesh that tests and benchmarks use (a few nodes make a
// full mesh), with the heartbeat they ask for.
#pragma once

#include <chrono>

#include "p2p/protocols/gossipsub/config.hpp"

namespace vorn_test {

inline p2p::gossipsub::Config small_mesh_config(std::chrono::milliseconds heartbeat = std::chrono::seconds(5)) {
    p2p::gossipsub::Config c;
    c.heartbeat_interval = heartbeat;
    if (heartbeat < c.heartbeat_initial_delay) c.heartbeat_initial_delay = heartbeat;
    c.validation_mode = p2p::gossipsub::ValidationMode::permissive;
    c.d = 2;
    c.d_low = 1;
    c.d_high = 4;
    c.d_out = 1;
    return c;
}

}  // namespace vorn_test
