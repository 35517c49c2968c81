// Validation of the gossipsub settings.
#include "p2p/protocols/gossipsub/config.hpp"

#include "p2p/protocols/gossipsub/rpc_codec.hpp"

namespace p2p::gossipsub {

Result<void> validate_config(const Config& config) {
    if (config.max_transmit_size < 100) return fail("The maximum transmit size must be at least 100 bytes");
    if (config.history_length < config.history_gossip)
        return fail("The history length must not be shorter than the history gossip");
    if (!(config.d_out <= config.d_low && config.d_low <= config.d && config.d <= config.d_high))
        return fail("The mesh degrees must satisfy D_out <= D_low <= D <= D_high");
    if (config.d_out * 2 > config.d) return fail("D_out must be at most half of D");
    if (config.unsubscribe_backoff.count() == 0) return fail("The unsubscribe backoff must not be zero");
    if (config.protocols.empty()) return fail("The protocol list must not be empty");
    for (const auto& p : config.protocols)
        if (p.size() < 2 || p.front() != '/') return fail("Invalid protocol name \"" + p + "\": must begin with \"/\"");
    // Not a listed check, but a zero period would make the heartbeat spin.
    if (config.heartbeat_interval.count() <= 0) return fail("The heartbeat interval must not be zero");
    // Half the queue is for frames that may be dropped, half for the others: each half
    // must take a frame of the largest size, or such a frame would close the connection.
    if (config.max_send_queue_bytes / 2 < rpc_size_limit(config.max_transmit_size))
        return fail("The send queue must hold two frames of the maximum transmit size");
    return {};
}

}  // namespace p2p::gossipsub
