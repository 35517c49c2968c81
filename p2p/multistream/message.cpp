/*
 * Frames and unframes multistream-select messages; decode_message consumes nothing itself but
 * reports either the bytes one message took or how many more it needs, so a caller can read
 * exactly one message and nothing after it.
 */
#include "p2p/multistream/message.hpp"

namespace p2p::multistream {

void append_message(std::vector<std::uint8_t>& out, std::string_view line) {
    // The length counts the newline: "na" goes out as 0x03 'n' 'a' '\n'.
    std::uint64_t length = line.size() + 1;
    while (length >= 0x80) {
        out.push_back(static_cast<std::uint8_t>(length | 0x80));
        length >>= 7;
    }
    out.push_back(static_cast<std::uint8_t>(length));
    out.insert(out.end(), line.begin(), line.end());
    out.push_back('\n');
}

DecodeStep decode_message(std::span<const std::uint8_t> input, std::size_t max_length) {
    // The length of a bounded message fits in a few varint bytes; a longer
    // varint can only announce a message we refuse anyway.
    std::uint64_t length = 0;
    std::size_t i = 0;
    for (;; ++i) {
        // While the varint is incomplete, one byte at a time is requested.
        if (i == input.size()) return NeedMore{1};
        if (i == 3) return DecodeFailure::too_long;
        std::uint8_t b = input[i];
        length |= static_cast<std::uint64_t>(b & 0x7f) << (7 * i);
        if (!(b & 0x80)) {
            if (b == 0 && i > 0) return DecodeFailure::bad_length;  // non-minimal
            break;
        }
    }
    std::size_t header = i + 1;
    // A zero length cannot even hold the newline.
    if (length == 0) return DecodeFailure::bad_length;
    if (length > max_length) return DecodeFailure::too_long;
    // For {0x03,'n','a'} the header is one byte and two body bytes are present, so one more is
    // missing.
    if (input.size() - header < length) return NeedMore{static_cast<std::size_t>(length - (input.size() - header))};
    auto body = input.subspan(header, length);
    if (body.back() != '\n') return DecodeFailure::no_newline;
    return Decoded{std::string(body.begin(), body.end() - 1), header + length};
}

}  // namespace p2p::multistream
