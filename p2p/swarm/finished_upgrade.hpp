// What a dial or an inbound upgrade hands the swarm core when it ends: the
// muxed, authenticated connection or why there is none.
#pragma once

#include <optional>

#include "p2p/base/result.hpp"
#include "p2p/swarm/connection_limits.hpp"
#include "p2p/swarm/types.hpp"
#include "p2p/swarm/upgrade.hpp"

namespace p2p::swarm {

struct FinishedUpgrade {
    ConnectionId id;
    bool inbound;
    ConnectedPoint endpoint;
    std::optional<PeerId> expected;
    Result<Upgraded> outcome;
    std::optional<IncomingPermit> permit;  // inbound only
};

}  // namespace p2p::swarm
