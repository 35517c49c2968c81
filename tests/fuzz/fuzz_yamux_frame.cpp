// Fuzzes the Yamux header decoder: any 12 bytes either fail cleanly or decode to a
// header that encodes back to the same bytes.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

#include "p2p/yamux/frame.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto decoded = p2p::yamux::decode_header(std::span<const std::uint8_t>(data, size));
    if (size < p2p::yamux::kHeaderSize) {
        if (decoded) __builtin_trap();
        return 0;
    }
    if (!decoded) return 0;
    auto again = p2p::yamux::encode_header(*decoded);
    if (std::memcmp(again.data(), data, again.size()) != 0) __builtin_trap();
    return 0;
}
