// Counting of inbound connections against ConnectionLimits. The listener tasks
// admit (or refuse) each accepted socket before any handshake starts; the swarm
// checks the established bounds once the remote peer is known.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "p2p/base/result.hpp"
#include "p2p/multiformats/multiaddr.hpp"
#include "p2p/swarm/config.hpp"

namespace p2p::swarm {

// What an inbound connection is counted under: the address family, then the
// IPv4 address or the IPv6 prefix (the rest zeroed).
using AddressKey = std::array<std::uint8_t, 17>;

// The key of a caller's address; none when it is not counted per address
// (loopback when exempt, or no IP address at all).
std::optional<AddressKey> incoming_address_key(const Multiaddr& remote, const ConnectionLimits& limits);

class IncomingLimiter;

// One admitted inbound connection's share of the counts, given back when the
// permit goes. Move-only.
class IncomingPermit {
public:
    IncomingPermit(IncomingPermit&& other) noexcept;
    IncomingPermit& operator=(IncomingPermit&& other) noexcept;
    IncomingPermit(const IncomingPermit&) = delete;
    IncomingPermit& operator=(const IncomingPermit&) = delete;
    ~IncomingPermit();

    // The swarm took the connection off the handshake stage: its pending slot is
    // free; its address slot stays until the permit goes.
    void end_handshake();

private:
    friend class IncomingLimiter;
    struct State;
    IncomingPermit(std::shared_ptr<State> state, std::optional<AddressKey> key);
    void release();

    std::shared_ptr<State> state_;
    std::optional<AddressKey> key_;
    bool pending_ = true;
};

// Thread-safe: listener tasks admit on their threads, permits go wherever the
// connection ends.
class IncomingLimiter {
public:
    explicit IncomingLimiter(ConnectionLimits limits);

    // Counts a just-accepted connection from `remote`, or says why it is refused.
    Result<IncomingPermit> admit(const Multiaddr& remote);

    std::size_t pending() const;

private:
    std::shared_ptr<IncomingPermit::State> state_;
};

// Why an inbound connection that finished its handshake is refused, if it is:
// `established_incoming` inbound connections are open, `with_peer` with its peer.
std::optional<std::string> established_incoming_refusal(const ConnectionLimits& limits,
                                                        std::size_t established_incoming, std::size_t with_peer);

}  // namespace p2p::swarm
