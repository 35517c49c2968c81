// Fuzzes the DmRequest reader: no input may crash it, and a record it accepts
// must survive encoding and decoding again unchanged.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "core/dm_record.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto decoded = vorn::decode_dm_request(std::span(data, size));
    if (!decoded) return 0;
    std::vector<std::uint8_t> wire;
    if (!vorn::encode_dm_request(*decoded, wire)) __builtin_trap();
    auto again = vorn::decode_dm_request(wire);
    if (!again || !(*again == *decoded)) __builtin_trap();
    // The writer's form is canonical: writing the copy gives the same bytes.
    std::vector<std::uint8_t> rewritten;
    if (!vorn::encode_dm_request(*again, rewritten) || rewritten != wire) __builtin_trap();
    return 0;
}
