// Runs of Noise frames through ChaChaPoly.
#include "p2p/noise/frame_crypto.hpp"

#include <sodium.h>

#include <cstring>

namespace p2p::noise {

// A null key leaves `key` empty, and then seal_run and open_run leave frames as plaintext.
FrameKey::FrameKey(const ChaChaPolyKey* k) {
    if (k) key = *k;
}

FrameKey::~FrameKey() {
    if (key) sodium_memzero(key->data(), key->size());
}

// Writes the header (plaintext size plus kFrameTagSize), the plaintext and a zeroed tag slot,
// returning the offset of the next frame in a run.
std::size_t lay_out_frame(std::span<const std::uint8_t> plaintext, std::uint8_t* out) {
    const std::size_t length = plaintext.size() + kFrameTagSize;
    put_frame_length(length, out);
    if (!plaintext.empty()) std::memcpy(out + kFrameLengthSize, plaintext.data(), plaintext.size());
    std::memset(out + kFrameLengthSize + plaintext.size(), 0, kFrameTagSize);
    return kFrameLengthSize + length;
}

void seal_run(const FrameKey& key, std::uint64_t first_nonce, std::span<std::uint8_t> run) {
    if (!key.key) return;
    std::uint64_t nonce = first_nonce;
    // Frames lie back to back as lay_out_frame wrote them: each header gives the step to the next
    // frame, each frame takes the next nonce, and the walk ends when no whole header remains.
    for (std::size_t at = 0; at + kFrameLengthSize <= run.size(); ++nonce) {
        const std::size_t length = frame_length_at(run.data() + at);
        const std::size_t body_size = length - kFrameTagSize;
        auto body = run.subspan(at + kFrameLengthSize, body_size);
        auto tag = run.subspan(at + kFrameLengthSize + body_size).first<kFrameTagSize>();
        chachapoly_encrypt_in_place(*key.key, nonce, {}, body, tag);
        at += kFrameLengthSize + length;
    }
}

std::size_t open_run(const FrameKey& key, std::uint64_t first_nonce, std::uint8_t* base,
                     std::span<const FrameRef> frames) {
    // The result is the index of the first frame failing authentication, with earlier frames
    // already decrypted; frames.size() means all opened, as it does without a key.
    if (!key.key) return frames.size();
    for (std::size_t i = 0; i < frames.size(); ++i) {
        auto body = std::span(base + frames[i].offset, frames[i].size);
        auto tag = std::span<const std::uint8_t, kFrameTagSize>(base + frames[i].offset + frames[i].size,
                                                                kFrameTagSize);
        if (!chachapoly_decrypt_in_place(*key.key, first_nonce + i, {}, body, tag)) return i;
    }
    return frames.size();
}

}  // namespace p2p::noise
