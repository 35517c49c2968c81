// DNS messages (RFC 1035) as mDNS uses them: a hand-written codec that refuses
// malformed packets (compression loops, forward pointers, chains of pointers,
// over-long labels and names, counts beyond the packet, truncated records)
// instead of trusting them. Decoding takes time linear in the packet's size.
#pragma once

#include <cstdint>
#include <limits>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "p2p/base/result.hpp"

namespace p2p::mdns {

namespace dns_type {
inline constexpr std::uint16_t a = 1;
inline constexpr std::uint16_t ptr = 12;
inline constexpr std::uint16_t txt = 16;
inline constexpr std::uint16_t aaaa = 28;
inline constexpr std::uint16_t srv = 33;
inline constexpr std::uint16_t any = 255;
}  // namespace dns_type

inline constexpr std::uint16_t dns_class_in = 1;
// The top bit of a question's class asks for a unicast reply, of a record's
// class flushes caches (RFC 6762 5.4, 10.2); neither is part of the class.
inline constexpr std::uint16_t dns_class_mask = 0x7fff;
inline constexpr std::uint16_t dns_flag_response = 0x8000;
inline constexpr std::uint16_t dns_flag_authoritative = 0x0400;

// Wire limits of RFC 1035 2.3.4.
inline constexpr std::size_t max_label_length = 63;
inline constexpr std::size_t max_name_length = 255;

// Names are kept as dotted text without the final dot ("_p2p._udp.local");
// labels holding a '.' or nothing are refused, so the text is unambiguous.
struct DnsQuestion {
    std::string name;
    std::uint16_t type = 0;
    std::uint16_t klass = dns_class_in;  // including the unicast-response bit

    bool operator==(const DnsQuestion&) const = default;
};

struct PtrData {
    std::string name;
    bool operator==(const PtrData&) const = default;
};
struct TxtData {
    std::vector<std::string> strings;  // each at most 255 bytes
    bool operator==(const TxtData&) const = default;
};
// Any other record's data, uninterpreted (A and AAAA carry their address bytes).
struct RawData {
    std::vector<std::uint8_t> bytes;
    bool operator==(const RawData&) const = default;
};
using RecordData = std::variant<PtrData, TxtData, RawData>;

struct DnsRecord {
    std::string name;
    std::uint16_t type = 0;
    std::uint16_t klass = dns_class_in;  // including the cache-flush bit
    std::uint32_t ttl = 0;               // seconds
    RecordData data;

    bool operator==(const DnsRecord&) const = default;
};

struct DnsMessage {
    std::uint16_t id = 0;
    std::uint16_t flags = 0;
    std::vector<DnsQuestion> questions;
    std::vector<DnsRecord> answers;
    std::vector<DnsRecord> authorities;
    std::vector<DnsRecord> additionals;

    bool is_response() const { return (flags & dns_flag_response) != 0; }
    bool operator==(const DnsMessage&) const = default;
};

// Safe on any input: packets arrive from anyone on the link. Bytes after the
// last record are ignored. A packet whose header counts more than
// `max_entries` questions and records in all is refused before any is read.
Result<DnsMessage> decode_dns_message(std::span<const std::uint8_t> packet,
                                      std::size_t max_entries = std::numeric_limits<std::size_t>::max());

// Names are compressed against earlier ones. Fails on a name or string that
// does not fit the wire limits, or on more than 65,535 entries in a section.
Result<std::vector<std::uint8_t>> encode_dns_message(const DnsMessage& message);

// DNS names compare without regard to ASCII case (RFC 1035 2.3.3).
bool dns_name_equal(std::string_view a, std::string_view b);
// The name in lower case: equal names have equal keys.
std::string dns_name_key(std::string_view name);

}  // namespace p2p::mdns
