// Base58 with the Bitcoin alphabet ("base58btc"), the text form of peer ids.
// Each leading zero byte becomes a leading '1' and back.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "p2p/base/result.hpp"

namespace p2p {

std::string base58_encode(std::span<const std::uint8_t> bytes);

// Fails on any character outside the alphabet. The work grows with the
// square of the length: callers bound the text they accept.
Result<std::vector<std::uint8_t>> base58_decode(std::string_view text);

}  // namespace p2p
