// Multiaddr text and binary codecs. Every value is checked on the way in, so a
// Multiaddr always prints and re-encodes to what it was read from.
#include "p2p/multiformats/multiaddr.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <charconv>
#include <cstring>

#include "p2p/base/utf8.hpp"
#include "p2p/multiformats/base58.hpp"
#include "p2p/multiformats/varint.hpp"

namespace p2p {
namespace {

// Says how a value is encoded. none means no value. fixed means exactly size bytes, with no length
// prefix in binary. host_name and peer_id carry a varint length in binary, and their text form is
// the name or base58.
enum class ValueKind { none, fixed, host_name, peer_id };

struct ProtocolInfo {
    Protocol protocol;
    std::string_view name;
    ValueKind kind;
    std::size_t size;  // bytes of a fixed value
};

// The enum's numeric values are the binary protocol codes (to_bytes writes them as they are), and
// lookups scan this table linearly. A protocol missing from it cannot be parsed, and prints as
// "unknown".
constexpr ProtocolInfo protocols[] = {
    {Protocol::ip4, "ip4", ValueKind::fixed, 4},
    {Protocol::tcp, "tcp", ValueKind::fixed, 2},
    {Protocol::ip6, "ip6", ValueKind::fixed, 16},
    {Protocol::dns, "dns", ValueKind::host_name, 0},
    {Protocol::dns4, "dns4", ValueKind::host_name, 0},
    {Protocol::dns6, "dns6", ValueKind::host_name, 0},
    {Protocol::dnsaddr, "dnsaddr", ValueKind::host_name, 0},
    {Protocol::udp, "udp", ValueKind::fixed, 2},
    {Protocol::p2p_circuit, "p2p-circuit", ValueKind::none, 0},
    {Protocol::p2p, "p2p", ValueKind::peer_id, 0},
    {Protocol::tls, "tls", ValueKind::none, 0},
    {Protocol::quic, "quic", ValueKind::none, 0},
    {Protocol::quic_v1, "quic-v1", ValueKind::none, 0},
    {Protocol::ws, "ws", ValueKind::none, 0},
    {Protocol::wss, "wss", ValueKind::none, 0},
};

// Returns nullptr for unlisted codes, which from_bytes rejects.
const ProtocolInfo* find_protocol(std::uint64_t code) {
    for (const auto& p : protocols) {
        if (static_cast<std::uint64_t>(p.protocol) == code) return &p;
    }
    return nullptr;
}

// The alias is accepted only on input; to_string always prints "p2p", so "/ipfs/<id>" reads back
// as "/p2p/<id>".
const ProtocolInfo* find_protocol(std::string_view name) {
    // "ipfs" is the older name of p2p and still appears in addresses.
    if (name == "ipfs") name = "p2p";
    for (const auto& p : protocols) {
        if (p.name == name) return &p;
    }
    return nullptr;
}

const ProtocolInfo& info_of(Protocol protocol) {
    // A value cast from an unlisted number prints as "unknown" rather than crashing.
    static constexpr ProtocolInfo unknown{Protocol{}, "unknown", ValueKind::none, 0};
    const ProtocolInfo* p = find_protocol(static_cast<std::uint64_t>(protocol));
    return p ? *p : unknown;
}

// Besides UTF-8 and '/', no length or character rules apply. '/' is refused because it would split
// the text form when read again.
Result<void> check_host_name(std::string_view name) {
    if (name.empty()) return fail("empty host name");
    if (name.find('/') != std::string_view::npos) return fail("host name contains '/'");
    if (!is_valid_utf8(name)) return fail("host name is not valid UTF-8");
    return {};
}

// Accepts exactly four dot-separated decimal parts of one to three digits, each at most 255.
// "1.2.3" fails the final part count. "1.2.3.4.5" fails the part == 4 test before out is indexed
// past its end. "1..2.3" fails on the empty part.
Result<std::array<std::uint8_t, 4>> parse_ip4(std::string_view text) {
    std::array<std::uint8_t, 4> out{};
    std::size_t part = 0;
    std::size_t pos = 0;
    while (true) {
        const std::size_t dot = text.find('.', pos);
        const std::string_view digits = text.substr(pos, dot == std::string_view::npos ? std::string_view::npos : dot - pos);
        unsigned value = 0;
        const bool decimal = !digits.empty() && digits.size() <= 3 &&
                             std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; });
        // The result of from_chars is not checked because the all-digits test already guarantees
        // it parses. Three digits cannot overflow.
        if (decimal) std::from_chars(digits.data(), digits.data() + digits.size(), value);
        if (!decimal || value > 255 || part == 4) return fail(fmt::format("invalid ip4 address \"{}\"", text));
        out[part++] = static_cast<std::uint8_t>(value);
        if (dot == std::string_view::npos) break;
        pos = dot + 1;
    }
    if (part != 4) return fail(fmt::format("invalid ip4 address \"{}\"", text));
    return out;
}

Result<std::array<std::uint8_t, 16>> parse_ip6(std::string_view text) {
    std::array<std::uint8_t, 16> out{};
    // inet_pton needs a NUL-terminated string, hence the copy. The length test rejects long input
    // before copying, since INET6_ADDRSTRLEN already counts the terminator.
    if (text.size() >= INET6_ADDRSTRLEN || inet_pton(AF_INET6, std::string(text).c_str(), out.data()) != 1) {
        return fail(fmt::format("invalid ip6 address \"{}\"", text));
    }
    return out;
}

Result<std::uint16_t> parse_port(std::string_view text) {
    unsigned value = 0;
    // The five-digit cap keeps value below 100000, so the range check that follows sees the true
    // number; "65536" passes the digit test and fails there.
    const bool decimal = !text.empty() && text.size() <= 5 &&
                         std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
    if (decimal) std::from_chars(text.data(), text.data() + text.size(), value);
    if (!decimal || value > 65535) return fail(fmt::format("invalid port \"{}\"", text));
    return static_cast<std::uint16_t>(value);
}

// Big-endian, so 4001 becomes {0x0f, 0xa1}.
std::vector<std::uint8_t> port_bytes(std::uint16_t port) {
    return {static_cast<std::uint8_t>(port >> 8), static_cast<std::uint8_t>(port & 0xff)};
}

// Called only for protocols that take a value, so the default case receives just dns, dns4, dns6
// and dnsaddr. Component::dns still checks the kind.
Result<Component> parse_value(const ProtocolInfo& info, std::string_view text) {
    switch (info.protocol) {
        case Protocol::ip4: {
            auto a = parse_ip4(text);
            if (!a) return a.error();
            return Component::ip4(*a);
        }
        case Protocol::ip6: {
            auto a = parse_ip6(text);
            if (!a) return a.error();
            return Component::ip6(*a);
        }
        case Protocol::tcp:
        case Protocol::udp: {
            auto p = parse_port(text);
            if (!p) return p.error();
            return Component{info.protocol, port_bytes(*p)};
        }
        case Protocol::p2p: {
            auto id = PeerId::from_base58(text);
            if (!id) return id.error();
            return Component::p2p(*id);
        }
        default:
            return Component::dns(info.protocol, text);
    }
}

// Views the bytes as characters without copying; the view is valid only while the vector lives and
// is unchanged.
std::string_view as_text(const std::vector<std::uint8_t>& bytes) {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

}  // namespace

std::string_view protocol_name(Protocol protocol) { return info_of(protocol).name; }

Component Component::ip4(std::array<std::uint8_t, 4> address) {
    return {Protocol::ip4, {address.begin(), address.end()}};
}

Component Component::ip6(std::array<std::uint8_t, 16> address) {
    return {Protocol::ip6, {address.begin(), address.end()}};
}

Component Component::tcp(std::uint16_t port) { return {Protocol::tcp, port_bytes(port)}; }

Component Component::udp(std::uint16_t port) { return {Protocol::udp, port_bytes(port)}; }

// The kind check means a call such as dns(Protocol::tcp, ...) fails instead of storing text under
// a port protocol.
Result<Component> Component::dns(Protocol protocol, std::string_view name) {
    if (info_of(protocol).kind != ValueKind::host_name) {
        return fail(fmt::format("/{} does not take a host name", protocol_name(protocol)));
    }
    if (auto ok = check_host_name(name); !ok) return ok.error();
    return Component{protocol, {name.begin(), name.end()}};
}

Component Component::p2p(const PeerId& peer) { return {Protocol::p2p, peer.to_bytes()}; }

Component Component::plain(Protocol protocol) { return {protocol, {}}; }

// Fixed kinds are told apart by the accessors: port() for a two-byte tcp or udp value, and
// ip4_address or ip6_address for the matching lengths.
std::string Component::value_text() const {
    switch (info_of(protocol).kind) {
        case ValueKind::none:
            return {};
        case ValueKind::host_name:
            return std::string(as_text(value));
        case ValueKind::peer_id:
            return base58_encode(value);
        case ValueKind::fixed:
            break;
    }
    if (auto p = port()) return std::to_string(*p);
    // Zeroed, so a fixed value that matches no accessor prints as an empty string.
    char buf[INET6_ADDRSTRLEN] = {};
    if (ip4_address()) inet_ntop(AF_INET, value.data(), buf, sizeof buf);
    if (ip6_address()) inet_ntop(AF_INET6, value.data(), buf, sizeof buf);
    return buf;
}

std::optional<std::uint16_t> Component::port() const {
    if ((protocol != Protocol::tcp && protocol != Protocol::udp) || value.size() != 2) return std::nullopt;
    // {0x0f, 0xa1} gives 0x0f << 8 | 0xa1 = 4001.
    return static_cast<std::uint16_t>((value[0] << 8) | value[1]);
}

std::optional<std::array<std::uint8_t, 4>> Component::ip4_address() const {
    if (protocol != Protocol::ip4 || value.size() != 4) return std::nullopt;
    std::array<std::uint8_t, 4> out{};
    std::copy(value.begin(), value.end(), out.begin());
    return out;
}

std::optional<std::array<std::uint8_t, 16>> Component::ip6_address() const {
    if (protocol != Protocol::ip6 || value.size() != 16) return std::nullopt;
    std::array<std::uint8_t, 16> out{};
    std::copy(value.begin(), value.end(), out.begin());
    return out;
}

std::optional<std::string> Component::dns_name() const {
    if (info_of(protocol).kind != ValueKind::host_name) return std::nullopt;
    return std::string(as_text(value));
}

// A stored value that PeerId::from_bytes rejects yields nullopt rather than an error.
std::optional<PeerId> Component::peer_id() const {
    if (protocol != Protocol::p2p) return std::nullopt;
    auto id = PeerId::from_bytes(value);
    if (!id) return std::nullopt;
    return *id;
}

Result<Multiaddr> Multiaddr::from_string(std::string_view text) {
    const auto invalid = [text](const Error& cause) {
        return fail(cause.context(fmt::format("invalid multiaddr \"{}\"", text)));
    };
    // Empty text gives an empty address rather than an error, and to_string of that is empty
    // again.
    if (text.empty()) return Multiaddr{};
    if (text.front() != '/') return invalid(Error("must begin with '/'"));

    std::vector<std::string_view> parts;
    for (std::size_t pos = 1; pos <= text.size();) {
        const std::size_t slash = std::min(text.find('/', pos), text.size());
        parts.push_back(text.substr(pos, slash - pos));
        pos = slash + 1;
    }
    // One trailing '/' is tolerated, as in "/ip4/1.2.3.4/".
    if (!parts.empty() && parts.back().empty()) parts.pop_back();

    Multiaddr out;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        const std::string_view name = parts[i];
        // An empty name comes from "//" or from more than one trailing slash.
        if (name.empty()) return invalid(Error("empty protocol name"));
        const ProtocolInfo* info = find_protocol(name);
        if (!info) return invalid(Error(fmt::format("unknown protocol \"{}\"", name)));
        if (info->kind == ValueKind::none) {
            out.push(Component::plain(info->protocol));
            continue;
        }
        if (i + 1 >= parts.size()) return invalid(Error(fmt::format("missing value for /{}", info->name)));
        // ++i consumes the value, so the loop resumes at the next protocol name. Values cannot
        // hold '/' because the text was split first.
        auto component = parse_value(*info, parts[++i]);
        if (!component) return invalid(component.error().context(fmt::format("invalid value for /{}", info->name)));
        out.push(std::move(*component));
    }
    return out;
}

// Binary form per component: a varint code, then a varint length for host_name and peer_id, then
// the value. Fixed kinds take their size from the table, and none kinds take zero bytes.
Result<Multiaddr> Multiaddr::from_bytes(std::span<const std::uint8_t> bytes) {
    const auto invalid = [](const Error& cause) { return fail(cause.context("invalid binary multiaddr")); };
    Multiaddr out;
    while (!bytes.empty()) {
        auto code = read_varint(bytes);
        if (!code) return invalid(code.error().context("bad protocol code"));
        const ProtocolInfo* info = find_protocol(*code);
        if (!info) return invalid(Error(fmt::format("unknown protocol code 0x{:x}", *code)));

        std::size_t length = info->size;
        if (info->kind == ValueKind::host_name || info->kind == ValueKind::peer_id) {
            auto n = read_varint(bytes);
            if (!n) return invalid(n.error().context(fmt::format("bad value length for /{}", info->name)));
            // Checking before the cast means a 64-bit length is narrowed to size_t only once it is
            // known to fit.
            if (*n > bytes.size()) return invalid(Error(fmt::format("truncated value for /{}", info->name)));
            length = static_cast<std::size_t>(*n);
        }
        // For fixed kinds this is the table size, for example 4 bytes for ip4.
        if (length > bytes.size()) return invalid(Error(fmt::format("truncated value for /{}", info->name)));
        const auto value = bytes.first(length);
        bytes = bytes.subspan(length);

        if (info->kind == ValueKind::host_name) {
            // Host names go through Component::dns, so binary input meets the same checks as text.
            auto c = Component::dns(info->protocol, std::string_view(reinterpret_cast<const char*>(value.data()), value.size()));
            if (!c) return invalid(c.error().context(fmt::format("invalid value for /{}", info->name)));
            out.push(std::move(*c));
        } else if (info->kind == ValueKind::peer_id) {
            auto id = PeerId::from_bytes(value);
            if (!id) return invalid(id.error().context("invalid value for /p2p"));
            out.push(Component::p2p(*id));
        } else {
            // Stored raw; the length check above already makes the size match the table.
            out.push(Component{info->protocol, {value.begin(), value.end()}});
        }
    }
    return out;
}

std::string Multiaddr::to_string() const {
    std::string out;
    for (const auto& c : components_) {
        out += '/';
        out += protocol_name(c.protocol);
        if (info_of(c.protocol).kind != ValueKind::none) {
            out += '/';
            out += c.value_text();
        }
    }
    return out;
}

std::vector<std::uint8_t> Multiaddr::to_bytes() const {
    std::vector<std::uint8_t> out;
    for (const auto& c : components_) {
        // The code is written as a varint, so codes of 128 or more take more than one byte.
        append_varint(out, static_cast<std::uint64_t>(c.protocol));
        const ValueKind kind = info_of(c.protocol).kind;
        // Only the variable-length kinds get a length prefix, mirroring from_bytes; fixed values
        // are written bare.
        if (kind == ValueKind::host_name || kind == ValueKind::peer_id) append_varint(out, c.value.size());
        out.insert(out.end(), c.value.begin(), c.value.end());
    }
    return out;
}

// Removes and returns the last component, or nullopt when the address is empty.
std::optional<Component> Multiaddr::pop() {
    if (components_.empty()) return std::nullopt;
    Component last = std::move(components_.back());
    components_.pop_back();
    return last;
}

// Works on a copy and leaves this address unchanged.
Multiaddr Multiaddr::with(Component component) const {
    Multiaddr out = *this;
    out.push(std::move(component));
    return out;
}

// Returns the address unchanged when it already ends with this peer, and fails when it ends with
// another. Only the last component is examined.
Result<Multiaddr> Multiaddr::with_p2p(const PeerId& peer) const {
    if (auto existing = peer_id()) {
        if (*existing == peer) return *this;
        return fail(fmt::format("address {} already names another peer", to_string()));
    }
    return with(Component::p2p(peer));
}

// Only the last component counts, so "/p2p/<id>/p2p-circuit" gives nullopt.
std::optional<PeerId> Multiaddr::peer_id() const {
    if (components_.empty()) return std::nullopt;
    return components_.back().peer_id();
}

}  // namespace p2p

// Hashes the binary encoding, so addresses with equal components hash alike; each call encodes the
// whole address.
std::size_t std::hash<p2p::Multiaddr>::operator()(const p2p::Multiaddr& addr) const noexcept {
    const auto bytes = addr.to_bytes();
    return std::hash<std::string_view>{}(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}
