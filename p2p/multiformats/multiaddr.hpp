// Multiaddresses: self-describing network addresses such as
// /ip4/127.0.0.1/tcp/4001/p2p/12D3KooW..., in text and binary form
// (multiformats multiaddr; codes from the multicodec table).
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "p2p/base/result.hpp"
#include "p2p/multiformats/peer_id.hpp"

namespace p2p {

enum class Protocol : std::uint32_t {
    ip4 = 0x04,
    tcp = 0x06,
    ip6 = 0x29,
    dns = 0x35,
    dns4 = 0x36,
    dns6 = 0x37,
    dnsaddr = 0x38,
    udp = 0x0111,
    p2p_circuit = 0x0122,
    p2p = 0x01a5,
    tls = 0x01c0,
    quic = 0x01cc,
    quic_v1 = 0x01cd,
    ws = 0x01dd,
    wss = 0x01de,
};

// The text name ("ip4", "quic-v1", ...).
std::string_view protocol_name(Protocol protocol);

// One /name/value step. `value` is the binary form of the value (empty for
// protocols without one); the constructors below always produce valid values.
struct Component {
    Protocol protocol;
    std::vector<std::uint8_t> value;

    static Component ip4(std::array<std::uint8_t, 4> address);
    static Component ip6(std::array<std::uint8_t, 16> address);
    static Component tcp(std::uint16_t port);
    static Component udp(std::uint16_t port);
    // dns, dns4, dns6 or dnsaddr; the name must be non-empty UTF-8 without '/'.
    static Result<Component> dns(Protocol protocol, std::string_view name);
    static Component p2p(const PeerId& peer);
    // A protocol without a value (ws, quic-v1, ...).
    static Component plain(Protocol protocol);

    // The value as it appears in text ("127.0.0.1", "4001", "12D3KooW...").
    std::string value_text() const;
    // The port of a tcp or udp component.
    std::optional<std::uint16_t> port() const;
    // The address of an ip4 or ip6 component.
    std::optional<std::array<std::uint8_t, 4>> ip4_address() const;
    std::optional<std::array<std::uint8_t, 16>> ip6_address() const;
    // The host name of a dns* component.
    std::optional<std::string> dns_name() const;
    std::optional<PeerId> peer_id() const;

    bool operator==(const Component&) const = default;
};

class Multiaddr {
public:
    using const_iterator = std::vector<Component>::const_iterator;

    Multiaddr() = default;
    explicit Multiaddr(std::vector<Component> components) : components_(std::move(components)) {}

    // "/ip4/1.2.3.4/tcp/80"; "" and "/" are the empty address.
    static Result<Multiaddr> from_string(std::string_view text);
    // Safe on any input: it arrives from remote peers.
    static Result<Multiaddr> from_bytes(std::span<const std::uint8_t> bytes);

    std::string to_string() const;
    std::vector<std::uint8_t> to_bytes() const;

    void push(Component component) { components_.push_back(std::move(component)); }
    std::optional<Component> pop();
    // This address followed by `component`.
    Multiaddr with(Component component) const;
    // This address ending in /p2p/<peer>: unchanged when it already ends so,
    // an error when it ends in another peer's id.
    Result<Multiaddr> with_p2p(const PeerId& peer) const;
    // The id in a trailing /p2p component.
    std::optional<PeerId> peer_id() const;

    const std::vector<Component>& components() const noexcept { return components_; }
    const_iterator begin() const noexcept { return components_.begin(); }
    const_iterator end() const noexcept { return components_.end(); }
    std::size_t size() const noexcept { return components_.size(); }
    bool empty() const noexcept { return components_.empty(); }

    bool operator==(const Multiaddr&) const = default;

private:
    std::vector<Component> components_;
};

}  // namespace p2p

template <>
struct std::hash<p2p::Multiaddr> {
    std::size_t operator()(const p2p::Multiaddr& addr) const noexcept;
};

template <>
struct fmt::formatter<p2p::Multiaddr> : fmt::formatter<std::string_view> {
    auto format(const p2p::Multiaddr& addr, format_context& ctx) const {
        return fmt::formatter<std::string_view>::format(addr.to_string(), ctx);
    }
};
