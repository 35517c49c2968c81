// A bounded CBOR (RFC 8949) reader for the direct-message records: an input
// cursor plus a nesting budget, so no input can recurse or reserve without limit.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/dm_decode_error.hpp"
#include "p2p/base/result.hpp"

namespace vorn::cbor {

// Levels of nesting one record may spend (its map takes the first).
inline constexpr int kNestingBudget = 256;
// A byte list never reserves more than this many elements ahead of reading them.
inline constexpr std::size_t kMaxReservedElements = 1'048'576;

class Reader {
public:
    explicit Reader(std::span<const std::uint8_t> input) : input_(input) {}

    std::size_t offset() const noexcept { return pos_; }

    // Runs `read` with one nesting level spent, given back afterwards.
    template <class F>
    auto nested(F&& read) -> decltype(read()) {
        if (budget_ == 0) return fail(DmDecodeError::NestingTooDeep);
        --budget_;
        auto result = read();
        ++budget_;
        return result;
    }

    // A map head: the pair count, or nullopt for an indefinite map.
    p2p::Result<std::optional<std::uint64_t>> read_map_head();
    // True (and consumed) when the next byte is the break 0xFF; end of input fails.
    p2p::Result<bool> take_break();
    // A definite or indefinite text string holding valid UTF-8.
    p2p::Result<std::string> read_text();
    // An array of unsigned integers 0..255, each as 0x00..0x17 or 0x18 and a byte.
    p2p::Result<std::vector<std::uint8_t>> read_byte_list();
    // An integer of major type 0 or 1 within the signed 64-bit range.
    p2p::Result<std::int64_t> read_int64();
    // Exactly 0xF4 or 0xF5.
    p2p::Result<bool> read_bool();
    // An unsigned integer in the head forms 0x00..0x17, 0x18 + 1 byte, 0x19 + 2 bytes.
    p2p::Result<std::uint16_t> read_uint16();
    // Skips one data item of any type, spending a level per nested item.
    p2p::Result<void> skip_item();

    p2p::Failure fail(DmDecodeError kind) const;

private:
    p2p::Result<std::uint8_t> next_byte();
    // The argument for additional information 0..27 (the caller rejects 28..31).
    p2p::Result<std::uint64_t> read_argument(std::uint8_t info);
    p2p::Result<void> skip_bytes(std::uint64_t count);
    p2p::Result<void> skip_item_body();
    p2p::Result<void> skip_simple(std::uint8_t initial);
    p2p::Result<void> read_text_chunk(std::string& text);
    std::size_t remaining() const noexcept { return input_.size() - pos_; }

    std::span<const std::uint8_t> input_;
    std::size_t pos_ = 0;
    int budget_ = kNestingBudget;
};

}  // namespace vorn::cbor
