// Values kept in the hash table: records under a key, and provider records
// naming a peer that offers the content of a key.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <vector>

#include "p2p/multiformats/multiaddr.hpp"
#include "p2p/multiformats/peer_id.hpp"

namespace p2p::kad {

using Clock = std::chrono::steady_clock;
using Bytes = std::vector<std::uint8_t>;

struct Record {
    Bytes key;
    Bytes value;
    std::optional<PeerId> publisher;   // never on the wire; set for our own puts
    std::optional<Clock::time_point> expires;

    bool is_expired(Clock::time_point now) const { return expires && now >= *expires; }
    bool operator==(const Record&) const = default;
};

struct ProviderRecord {
    Bytes key;
    PeerId provider;
    std::optional<Clock::time_point> expires;
    std::vector<Multiaddr> addresses;

    bool is_expired(Clock::time_point now) const { return expires && now >= *expires; }
};

}  // namespace p2p::kad
