// mDNS packets come from anyone on the link. Decoding must never crash and
// never yield more than the bytes can hold; what decodes must re-encode to
// bytes that decode again to as many entries and encode the same; reading the
// announcements yields at most one per answer and keeps addresses within the
// cap; and a table fed with them never outgrows its capacity.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "p2p/protocols/mdns/discovered_peers.hpp"
#include "p2p/protocols/mdns/dns_message.hpp"
#include "p2p/protocols/mdns/mdns_packets.hpp"

namespace {

constexpr std::size_t kMaxAddresses = 32;
constexpr std::size_t kTableCapacity = 8;

void check(bool holds) {
    if (!holds) std::abort();
}

bool names_fit(const p2p::mdns::DnsMessage& m) {
    auto fits = [](const std::string& name) { return name.size() <= p2p::mdns::max_name_length; };
    for (const auto& q : m.questions) {
        if (!fits(q.name)) return false;
    }
    for (const auto* section : {&m.answers, &m.authorities, &m.additionals}) {
        for (const auto& r : *section) {
            if (!fits(r.name)) return false;
            if (const auto* ptr = std::get_if<p2p::mdns::PtrData>(&r.data); ptr && !fits(ptr->name)) return false;
        }
    }
    return true;
}

std::size_t records(const p2p::mdns::DnsMessage& m) {
    return m.answers.size() + m.authorities.size() + m.additionals.size();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace p2p::mdns;
    auto decoded = decode_dns_message(std::span(data, size));
    if (!decoded) return 0;
    // A header of 12 bytes, then at least 5 bytes a question and 11 a record.
    check(12 + decoded->questions.size() * 5 + records(*decoded) * 11 <= size);
    check(names_fit(*decoded));

    (void)is_service_query(*decoded, "_p2p._udp.local");
    const auto announcements = read_announcements(*decoded, "_p2p._udp.local", kMaxAddresses);
    check(announcements.size() <= decoded->answers.size());
    DiscoveredPeers table(kTableCapacity);
    const auto now = DiscoveredPeers::Clock::now();
    for (const auto& a : announcements) {
        check(a.addresses.size() <= kMaxAddresses);
        for (const auto& address : a.addresses) {
            (void)table.insert(a.peer, address, now + a.ttl);
            check(table.size() <= kTableCapacity);
        }
    }

    auto encoded = encode_dns_message(*decoded);
    check(static_cast<bool>(encoded));
    auto again = decode_dns_message(*encoded);
    check(static_cast<bool>(again));
    check(again->questions.size() == decoded->questions.size() && records(*again) == records(*decoded));
    auto reencoded = encode_dns_message(*again);
    check(reencoded && *reencoded == *encoded);
    return 0;
}
