// Runs of Noise frames through ChaChaPoly.
#include "p2p/noise/frame_crypto.hpp"

#include <sodium.h>

#include <cstring>

namespace p2p::noise {

FrameKey::FrameKey(const ChaChaPolyKey* k) {
    if (k) key = *k;
}

FrameKey::~FrameKey() {
    if (key) sodium_memzero(key->data(), key->size());
}

std::size_t lay_out_frame(std::span<const std::uint8_t> plaintext, std::uint8_t* out) {
    const std::size_t length = plaintext.size() + chachapoly_tag_size;
    out[0] = static_cast<std::uint8_t>(length >> 8);
    out[1] = static_cast<std::uint8_t>(length);
    if (!plaintext.empty()) std::memcpy(out + frame_length_size, plaintext.data(), plaintext.size());
    std::memset(out + frame_length_size + plaintext.size(), 0, chachapoly_tag_size);
    return frame_length_size + length;
}

void seal_run(const FrameKey& key, std::uint64_t first_nonce, std::span<std::uint8_t> run) {
    if (!key.key) return;
    std::uint64_t nonce = first_nonce;
    for (std::size_t at = 0; at + frame_length_size <= run.size(); ++nonce) {
        const std::size_t length = (std::size_t{run[at]} << 8) | run[at + 1];
        const std::size_t body_size = length - chachapoly_tag_size;
        auto body = run.subspan(at + frame_length_size, body_size);
        auto tag = run.subspan(at + frame_length_size + body_size).first<chachapoly_tag_size>();
        chachapoly_encrypt_in_place(*key.key, nonce, {}, body, tag);
        at += frame_length_size + length;
    }
}

std::size_t open_run(const FrameKey& key, std::uint64_t first_nonce, std::uint8_t* base,
                     std::span<const FrameRef> frames) {
    if (!key.key) return frames.size();
    for (std::size_t i = 0; i < frames.size(); ++i) {
        auto body = std::span(base + frames[i].offset, frames[i].size);
        auto tag = std::span<const std::uint8_t, chachapoly_tag_size>(base + frames[i].offset + frames[i].size,
                                                                      chachapoly_tag_size);
        if (!chachapoly_decrypt_in_place(*key.key, first_nonce + i, {}, body, tag)) return i;
    }
    return frames.size();
}

}  // namespace p2p::noise
