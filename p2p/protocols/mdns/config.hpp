// Settings of mDNS peer discovery. The defaults are the libp2p mDNS ones.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "p2p/base/result.hpp"
#include "p2p/multiformats/peer_id.hpp"

namespace p2p::mdns {

struct Config {
    // No default: the peer we announce, every node has its own (required).
    std::optional<PeerId> local_peer;
    // "_p2p._udp.local": the DNS-SD service every libp2p node queries and answers.
    std::string service_name = "_p2p._udp.local";
    // 360 s: how long others keep our announced addresses, longer than the
    // query interval so a peer that is still there never expires between queries.
    std::chrono::seconds ttl{360};
    // 360 s: the longest we believe a peer's answer, whatever TTL it claims (the
    // wire allows 2^32-1 s), so an entry lives at most this long after it was
    // last heard. Not RFC 6762's 120 s for address records: it must outlast the
    // query interval, or a peer that is still there would expire between queries.
    std::chrono::seconds max_ttl{360};
    // 300 s between queries once an interface has settled.
    std::chrono::milliseconds query_interval{300'000};
    // 100 ms: a random 0-99 ms is added to the interval, drawn per interface,
    // so nodes started together do not query in lock step.
    std::chrono::milliseconds query_jitter{100};
    // 1 s: the gap after the first query on a new interface; it doubles after
    // each query until it reaches the query interval.
    std::chrono::milliseconds first_query_gap{1'000};
    // 1 s: our answer goes out at most once per interval on an interface (RFC
    // 6762 6). A query sooner gets none: the last answer reached the whole link.
    std::chrono::milliseconds answer_interval{1'000};
    // 224.0.0.251:5353, the IPv4 mDNS group and port (RFC 6762 3). IPv4 only.
    std::string multicast_address = "224.0.0.251";
    std::uint16_t port = 5353;
    // 9,000 bytes: the largest mDNS packet we send or read (RFC 6762 17).
    std::size_t max_packet_size = 9000;
    // 256 questions and records at most in a packet we read: an answer of ours
    // holds under 100, and every name read may cost up to 255 bytes of text.
    std::size_t max_packet_entries = 256;
    // 1,024 (peer, address) pairs at most are remembered, so a noisy link
    // cannot grow our memory without bound; once full, a new pair pushes out
    // the one due to expire first, so made-up peers cannot keep real ones out.
    std::size_t max_discovered = 1024;
    // 32 addresses at most are taken from one peer's answer.
    std::size_t max_addresses_per_peer = 32;
};

// Refuses a config without the local peer, an empty service name, zero for a
// TTL or an interval (a zero gap never grows, so the queries would not pause),
// and a group address that is not IPv4 multicast (every interface would refuse
// it, and discovery would be silently off).
Result<void> validate_config(const Config& config);

}  // namespace p2p::mdns
