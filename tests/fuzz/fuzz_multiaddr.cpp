// Binary multiaddresses come from remote peers: decoding must never crash, and
// whatever decodes must print and parse back to the same address.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "p2p/multiformats/multiaddr.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto decoded = p2p::Multiaddr::from_bytes(std::span(data, size));
    if (!decoded) return 0;
    const std::string text = decoded->to_string();
    auto reparsed = p2p::Multiaddr::from_string(text);
    if (!reparsed || *reparsed != *decoded) std::abort();
    const auto bytes = decoded->to_bytes();
    if (!std::equal(bytes.begin(), bytes.end(), data, data + size) || bytes.size() != size) std::abort();
    (void)decoded->peer_id();
    return 0;
}
