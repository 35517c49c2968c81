// Sealing and opening runs of consecutive Noise transport frames (layout in
// frame_format.hpp). Frame i of a run uses nonce first_nonce + i, so
// runs are independent of each other and may be done on any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "p2p/crypto/chachapoly.hpp"
#include "p2p/noise/frame_format.hpp"

namespace p2p::noise {

// A copy of one direction's key that jobs can hold past the stream's end;
// wiped when the last holder lets go. Without a key frames pass as plaintext.
struct FrameKey {
    std::optional<ChaChaPolyKey> key;
    explicit FrameKey(const ChaChaPolyKey* k);
    ~FrameKey();
    FrameKey(const FrameKey&) = delete;
    FrameKey& operator=(const FrameKey&) = delete;
};
using FrameKeyPtr = std::shared_ptr<const FrameKey>;

// Writes the length prefix of a frame carrying `plaintext` (at most
// kMaxFramePlaintext bytes) into `out` and copies the plaintext behind it; the
// tag space after it is zeroed.
// Returns the bytes the whole frame takes.
std::size_t lay_out_frame(std::span<const std::uint8_t> plaintext, std::uint8_t* out);

// Encrypts in place every frame of `run`, laid out by lay_out_frame back to back.
void seal_run(const FrameKey& key, std::uint64_t first_nonce, std::span<std::uint8_t> run);

// Where one received frame's ciphertext sits (its tag follows it).
struct FrameRef {
    std::size_t offset;
    std::size_t size;  // ciphertext without the tag
};

// Decrypts frames in place in `base`, stopping at the first that fails;
// returns how many, from the first on, were authentic.
std::size_t open_run(const FrameKey& key, std::uint64_t first_nonce, std::uint8_t* base,
                     std::span<const FrameRef> frames);

}  // namespace p2p::noise
