// Kademlia frames come from remote peers: taking a frame and decoding it must
// never crash, and whatever decodes must encode and decode to the same message.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "p2p/stream/length_prefixed.hpp"
#include "p2p/protocols/kad/message.hpp"

namespace {

bool same_peers(const std::vector<p2p::kad::KadPeer>& a, const std::vector<p2p::kad::KadPeer>& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (a[i].id != b[i].id || a[i].addresses != b[i].addresses) return false;
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::span<const std::uint8_t> input(data, size);
    auto taken = p2p::scan_length_prefixed(input, 16'384);
    // Payloads without a frame are decoded too, so both layers get coverage.
    auto payload = taken.ok() && *taken ? (*taken)->body : input;
    auto decoded = p2p::kad::decode_message(payload);
    if (!decoded) return 0;
    auto again = p2p::kad::decode_message(p2p::kad::encode_message(*decoded));
    if (!again) std::abort();
    if (again->type != decoded->type || again->key != decoded->key || again->record != decoded->record ||
        !same_peers(again->closer_peers, decoded->closer_peers) ||
        !same_peers(again->provider_peers, decoded->provider_peers))
        std::abort();
    return 0;
}
