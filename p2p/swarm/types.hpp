// Identifiers and records shared by the swarm, its behaviours and their
// connection handlers.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "p2p/base/error.hpp"
#include "p2p/multiformats/multiaddr.hpp"
#include "p2p/multiformats/peer_id.hpp"

namespace p2p::swarm {

using ConnectionId = std::uint64_t;
using ListenerId = std::uint64_t;

// Which side opened the connection.
enum class Role { dialer, listener };

// How a connection was made: for a dialled one the dialled address, for an
// accepted one our local address and the remote's.
struct ConnectedPoint {
    Role role = Role::dialer;
    Multiaddr remote_address;
    Multiaddr local_address;  // set for accepted connections
};

// A dial request: a peer (its addresses gathered from the behaviour), plain
// addresses, or both.
struct DialOpts {
    std::optional<PeerId> peer;
    std::vector<Multiaddr> addresses;
    // Dial even when a connection to the peer exists.
    bool even_if_connected = false;

    static DialOpts to_address(Multiaddr address) { return {std::nullopt, {std::move(address)}, true}; }
    static DialOpts to_peer(PeerId peer) { return {std::move(peer), {}, false}; }
};

}  // namespace p2p::swarm
