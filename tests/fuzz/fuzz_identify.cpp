// Fuzzes the identify message readers: no input may crash them, an accepted full
// message must survive encoding and decoding again, and a push applies cleanly.
#include <cstddef>
#include <cstdint>
#include <span>

#include "p2p/protocols/identify/info.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::span<const std::uint8_t> input(data, size);
    auto push = p2p::identify::decode_push_info(input);
    auto info = p2p::identify::decode_info(input);
    if (!info) return 0;
    auto again = p2p::identify::decode_info(p2p::identify::encode_info(*info));
    if (!again || !(*again == *info)) __builtin_trap();
    if (!push) __builtin_trap();  // whatever reads as a full message reads as a push
    (void)p2p::identify::apply_push(*info, std::move(*push));
    return 0;
}
