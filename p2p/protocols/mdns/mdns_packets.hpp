// The libp2p mDNS exchange (discovery/mdns.md) on top of the DNS codec: the
// "find all peers" PTR query, our answer to it (a PTR to a random peer name and
// one `dnsaddr=` TXT record per address) and the reading of others' answers.
#pragma once

#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "p2p/base/result.hpp"
#include "p2p/multiformats/multiaddr.hpp"
#include "p2p/multiformats/peer_id.hpp"
#include "p2p/protocols/mdns/dns_message.hpp"

namespace p2p::mdns {

// One peer as another node's answer described it.
struct PeerAnnouncement {
    PeerId peer;
    std::vector<Multiaddr> addresses;  // without the trailing /p2p component
    std::chrono::seconds ttl;          // zero: the peer says goodbye
};

std::vector<std::uint8_t> build_query(std::string_view service);

// True for a query (not a response) that asks for the service's PTR records.
bool is_service_query(const DnsMessage& message, std::string_view service);

// A random label of 32 to 63 letters and digits, so the name reveals nothing.
std::string random_peer_name();

// Our answer, split into packets of at most `max_packet_size` bytes that each
// carry the PTR answer and as many TXT records as fit. Every address gets
// "/p2p/<peer>" appended; addresses whose record cannot be encoded are left out.
std::vector<std::vector<std::uint8_t>> build_responses(std::string_view service, const PeerId& peer,
                                                       std::string_view peer_name,
                                                       std::span<const Multiaddr> addresses,
                                                       std::chrono::seconds ttl, std::size_t max_packet_size);

// Every peer a response names under the service: the PTR answers point at
// peer names, whose TXT records (in any section) carry "dnsaddr=" entries. An
// entry without a /p2p id, or with an id other than the first one seen for
// that name, is dropped; at most `max_addresses` are kept per peer. A peer
// name answered more than once is read once. Takes time linear in the message.
std::vector<PeerAnnouncement> read_announcements(const DnsMessage& message, std::string_view service,
                                                 std::size_t max_addresses);

}  // namespace p2p::mdns
