// UTF-8 checking for text that arrives from peers in fields the wire types as
// plain bytes (protobuf `bytes`, multiaddr host names).
#pragma once

#include <string_view>

namespace p2p {

// Well-formed UTF-8 (RFC 3629): no overlong forms, no surrogates, nothing above U+10FFFF.
bool is_valid_utf8(std::string_view text);

}  // namespace p2p
