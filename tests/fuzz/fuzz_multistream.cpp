// Fuzzes the multistream-select message decoder.
#include <cstddef>
#include <cstdint>
#include <span>
#include <variant>

#include "p2p/multistream/message.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::span<const std::uint8_t> input(data, size);
    while (!input.empty()) {
        auto step = p2p::multistream::decode_message(input);
        auto* done = std::get_if<p2p::multistream::Decoded>(&step);
        // Any result other than a decoded message ends the walk through the input.
        if (!done) break;
        // Each message must take at least one byte, or the loop would never end, and no more bytes
        // than remain.
        if (done->consumed == 0 || done->consumed > input.size()) __builtin_trap();
        input = input.subspan(done->consumed);
    }
    return 0;
}
