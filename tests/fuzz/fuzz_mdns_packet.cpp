// mDNS packets come from anyone on the link: decoding must never crash, what
// decodes must re-encode to bytes that decode again and encode the same, and
// reading announcements from it must be safe.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "p2p/protocols/mdns/dns_message.hpp"
#include "p2p/protocols/mdns/mdns_packets.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace p2p::mdns;
    auto decoded = decode_dns_message(std::span(data, size));
    if (!decoded) return 0;
    (void)is_service_query(*decoded, "_p2p._udp.local");
    (void)read_announcements(*decoded, "_p2p._udp.local", 32);
    auto encoded = encode_dns_message(*decoded);
    if (!encoded) std::abort();
    auto again = decode_dns_message(*encoded);
    if (!again) std::abort();
    auto reencoded = encode_dns_message(*again);
    if (!reencoded || *reencoded != *encoded) std::abort();
    return 0;
}
