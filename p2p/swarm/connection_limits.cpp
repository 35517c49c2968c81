/*
 * Counts inbound connections for admission. A shared State under a mutex holds the number of
 * pending handshakes and a count per address key. IncomingLimiter::admit checks both against the
 * limits and raises them, and the returned IncomingPermit gives its share back: the pending slot
 * on end_handshake or release, the address count on release. Address keys are a family byte
 * followed by an IPv4 address or a masked IPv6 prefix, with loopback optionally exempt.
 * established_incoming_refusal is a separate, stateless check on counts the caller supplies.
 */
#include "p2p/swarm/connection_limits.hpp"

#include <algorithm>
#include <map>
#include <mutex>

namespace p2p::swarm {

namespace {

constexpr std::uint8_t kFamilyV4 = 4;
constexpr std::uint8_t kFamilyV6 = 6;

// Byte 0 holds the family and bytes 1 to 4 the address, the rest stays zero; an empty key means
// the caller is not counted per address.
std::optional<AddressKey> v4_key(const std::array<std::uint8_t, 4>& ip, const ConnectionLimits& limits) {
    if (limits.exempt_loopback && ip[0] == 127) return std::nullopt;
    AddressKey key{};
    key[0] = kFamilyV4;
    std::copy(ip.begin(), ip.end(), key.begin() + 1);
    return key;
}

// ::ffff:a.b.c.d: ten zero bytes, then two 0xff bytes, then the IPv4 address.
bool is_v4_mapped(const std::array<std::uint8_t, 16>& ip) {
    return std::all_of(ip.begin(), ip.begin() + 10, [](std::uint8_t b) { return b == 0; }) && ip[10] == 0xff &&
           ip[11] == 0xff;
}

bool is_v6_loopback(const std::array<std::uint8_t, 16>& ip) {
    return std::all_of(ip.begin(), ip.end() - 1, [](std::uint8_t b) { return b == 0; }) && ip[15] == 1;
}

}  // namespace

std::optional<AddressKey> incoming_address_key(const Multiaddr& remote, const ConnectionLimits& limits) {
    // A first component that is neither IPv4 nor IPv6 yields no key, so only the pending limit
    // applies to it.
    if (remote.components().empty()) return std::nullopt;
    const auto& first = remote.components().front();
    if (auto v4 = first.ip4_address()) return v4_key(*v4, limits);
    auto v6 = first.ip6_address();
    if (!v6) return std::nullopt;
    // A mapped address counts as its IPv4 address, so one host shares a single count in both
    // forms.
    if (is_v4_mapped(*v6)) return v4_key({(*v6)[12], (*v6)[13], (*v6)[14], (*v6)[15]}, limits);
    if (limits.exempt_loopback && is_v6_loopback(*v6)) return std::nullopt;
    AddressKey key{};
    key[0] = kFamilyV6;
    const std::size_t bits = std::min<std::size_t>(limits.ipv6_prefix_length, 128);
    for (std::size_t i = 0; i < 16; ++i) {
        // With a length of 56, bytes 0 to 6 keep all 8 bits and later bytes none; with 60, byte 7
        // keeps 4 bits (mask 0xf0).
        const std::size_t kept = std::min<std::size_t>(8, bits > 8 * i ? bits - 8 * i : 0);
        const auto mask = static_cast<std::uint8_t>(kept == 0 ? 0 : 0xff << (8 - kept));
        key[1 + i] = static_cast<std::uint8_t>((*v6)[i] & mask);
    }
    return key;
}

// Shared by the limiter and every permit, so a permit may outlive the limiter.
struct IncomingPermit::State {
    explicit State(ConnectionLimits l) : limits(l) {}
    const ConnectionLimits limits;
    mutable std::mutex mutex;
    std::size_t pending = 0;
    std::map<AddressKey, std::size_t> per_address;
};

IncomingPermit::IncomingPermit(std::shared_ptr<State> state, std::optional<AddressKey> key)
    : state_(std::move(state)), key_(key) {}

// The moved-from permit's state_ is left empty, so its release does nothing.
IncomingPermit::IncomingPermit(IncomingPermit&& other) noexcept
    : state_(std::move(other.state_)), key_(other.key_), pending_(other.pending_) {}

IncomingPermit& IncomingPermit::operator=(IncomingPermit&& other) noexcept {
    if (this != &other) {
        // This permit gives back its own share before it takes over the other's.
        release();
        state_ = std::move(other.state_);
        key_ = other.key_;
        pending_ = other.pending_;
    }
    return *this;
}

IncomingPermit::~IncomingPermit() { release(); }

void IncomingPermit::end_handshake() {
    // Only the first call lowers the count; the address count stays held until release.
    if (!state_ || !pending_) return;
    std::lock_guard lock(state_->mutex);
    --state_->pending;
    pending_ = false;
}

void IncomingPermit::release() {
    // Taken out first: this may be the last owner of the state, whose mutex must outlive the lock.
    auto state = std::move(state_);
    if (!state) return;
    std::lock_guard lock(state->mutex);
    if (pending_) --state->pending;
    if (key_) {
        auto it = state->per_address.find(*key_);
        // An entry is erased at zero, so the map holds only addresses with connections.
        if (it != state->per_address.end() && --it->second == 0) state->per_address.erase(it);
    }
}

IncomingLimiter::IncomingLimiter(ConnectionLimits limits)
    : state_(std::make_shared<IncomingPermit::State>(limits)) {}

Result<IncomingPermit> IncomingLimiter::admit(const Multiaddr& remote) {
    auto key = incoming_address_key(remote, state_->limits);
    std::lock_guard lock(state_->mutex);
    // The pending limit is checked first, and a refusal leaves every count unchanged.
    if (state_->pending >= state_->limits.max_pending_incoming)
        return fail("connection limit: " + std::to_string(state_->pending) + " inbound handshakes in progress");
    if (key) {
        auto it = state_->per_address.find(*key);
        const std::size_t held = it == state_->per_address.end() ? 0 : it->second;
        if (held >= state_->limits.max_incoming_per_address)
            return fail("connection limit: " + std::to_string(held) + " inbound connections from the address of " +
                        remote.to_string());
        // operator[] inserts a zero count for a new address before it is raised.
        ++state_->per_address[*key];
    }
    ++state_->pending;
    return IncomingPermit(state_, key);
}

std::size_t IncomingLimiter::pending() const {
    std::lock_guard lock(state_->mutex);
    return state_->pending;
}

std::optional<std::string> established_incoming_refusal(const ConnectionLimits& limits,
                                                        std::size_t established_incoming, std::size_t with_peer) {
    // Checked before the inbound total, so when both are at their limits the refusal names the
    // peer; with a limit of 4, a fifth connection (with_peer 4) is refused.
    if (with_peer >= limits.max_established_per_peer)
        return "connection limit: " + std::to_string(with_peer) + " connections with the peer";
    if (established_incoming >= limits.max_established_incoming)
        return "connection limit: " + std::to_string(established_incoming) + " inbound connections established";
    return std::nullopt;
}

}  // namespace p2p::swarm
