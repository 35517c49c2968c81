// Settings of multistream-select negotiation.
#pragma once

#include <cstddef>

namespace p2p::multistream {

struct NegotiationConfig {
    // 32: proposals a listener answers before it gives up on the stream; a dialer
    // proposes its few versions of one protocol, and each answer costs a write.
    std::size_t max_proposals = 32;
};

}  // namespace p2p::multistream
