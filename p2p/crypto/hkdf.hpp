// HMAC-SHA256 and the HKDF of the Noise Protocol Framework (section 4.3): the
// chaining key is the HMAC key, and each output feeds the next.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <utility>

namespace p2p {

using Sha256Digest = std::array<std::uint8_t, 32>;

Sha256Digest hmac_sha256(std::span<const std::uint8_t> key, std::span<const std::uint8_t> data);

// HKDF(chaining_key, input_key_material) with two outputs.
std::pair<Sha256Digest, Sha256Digest> noise_hkdf2(std::span<const std::uint8_t> chaining_key,
                                                  std::span<const std::uint8_t> input_key_material);

}  // namespace p2p
