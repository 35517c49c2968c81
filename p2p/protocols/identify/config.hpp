// Settings of the identify protocol engine. Pushes from peers are received and
// applied; this engine sends none of its own.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>

#include "p2p/base/result.hpp"
#include "p2p/crypto/keys.hpp"

namespace p2p::identify {

struct Config {
    // The key announced as ours; no default, every node has its own.
    Ed25519PublicKey local_public_key;
    // Default "ipfs/0.1.0", the family most libp2p networks announce; a network of
    // its own names itself here.
    std::string protocol_version = "ipfs/0.1.0";
    // Default "libp2p-cpp20/0.1.1": this stack's name and version, as the
    // specification's "agent-name/version" convention asks.
    std::string agent_version = "libp2p-cpp20/0.1.1";
    // Default 300 s: how often each connection asks again, after the request at its
    // start; the peer's protocols and addresses rarely change faster.
    std::chrono::milliseconds interval = std::chrono::seconds(300);
    // Default 100: peers whose announced addresses are kept for later dials.
    std::size_t cache_size = 100;
    // Default 32: addresses kept per peer, so one peer cannot fill our memory.
    std::size_t max_addresses_per_peer = 32;
    // Default 4096 bytes: larger than any honest identify message (a few dozen
    // protocols and addresses), small enough to buffer per stream without worry.
    std::size_t max_message_size = 4096;
    // Default 60 s: a request or push stream that takes longer is reset.
    std::chrono::milliseconds stream_timeout = std::chrono::seconds(60);
    // Default "/ipfs/id/1.0.0" and "/ipfs/id/push/1.0.0", the names of the libp2p identify protocol.
    std::string protocol = "/ipfs/id/1.0.0";
    std::string push_protocol = "/ipfs/id/push/1.0.0";
};

// Refuses protocol names that do not begin with "/" or that are the same, a zero
// interval (a connection would ask without pause), a zero stream timeout, and
// zero for any of the size bounds.
Result<void> validate_config(const Config& config);

}  // namespace p2p::identify
