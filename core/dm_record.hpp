// The direct-message records exchanged on "/vorn/dm/1.0.0" and their CBOR form:
// text-keyed maps written in field order with shortest heads, read leniently but
// within fixed bounds.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/dm_decode_error.hpp"
#include "p2p/base/result.hpp"

namespace vorn {

struct DmRequest {
    std::string from;  // sender's own claim; the connection's peer id is what counts
    std::vector<std::uint8_t> payload;
    std::int64_t timestamp = 0;
    std::vector<std::uint8_t> signature;  // carried unchanged, never checked here
    std::string msg_type;                 // absent on the wire reads as "dm"

    bool operator==(const DmRequest&) const = default;
};

struct DmResponse {
    bool accepted = false;
    std::vector<std::uint8_t> payload;
    std::string content_type;
    std::uint16_t status = 0;

    bool operator==(const DmResponse&) const = default;
};

// Append the encoding to `out`; fail only when the buffer cannot grow (then
// `out` is left as it was).
p2p::Result<void> encode_dm_request(const DmRequest& request, std::vector<std::uint8_t>& out);
p2p::Result<void> encode_dm_response(const DmResponse& response, std::vector<std::uint8_t>& out);

// Read one record from the start of `input`; bytes after its map are ignored.
// Errors carry a DmDecodeError code; for a missing or duplicate field the
// message is "missing field `<key>`" or "duplicate field `<key>`".
p2p::Result<DmRequest> decode_dm_request(std::span<const std::uint8_t> input);
p2p::Result<DmResponse> decode_dm_response(std::span<const std::uint8_t> input);

// Field index of a map key: "from" 0 … "msg_type" 4, anything else 5.
int dm_request_field_id(std::string_view key);
// Field index of a map key: "accepted" 0 … "status" 3, anything else 4.
int dm_response_field_id(std::string_view key);

}  // namespace vorn
