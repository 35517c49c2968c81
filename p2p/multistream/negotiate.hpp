// multistream-select 1.0 negotiation on a byte stream, both roles. Neither side
// reads past its last negotiation message, so the stream continues exactly where
// the negotiation ended.
//
// A failure says its kind in its code (StreamError): `unsupported` when no
// protocol is in common, `protocol` for a message that breaks the exchange,
// `too_large` for one over kMaxMessageLength; a failure of the stream itself
// keeps the stream's own code. Engines tell kinds apart by the code alone.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <span>
#include <string>

#include "p2p/base/result.hpp"
#include "p2p/multistream/config.hpp"
#include "p2p/stream/byte_stream.hpp"

namespace p2p::multistream {

// Proposes `protocols` in order; returns the one the listener accepted.
boost::asio::awaitable<Result<std::string>> select_outbound(ByteStream& stream,
                                                            std::span<const std::string> protocols);

// Answers proposals until one of `supported` is proposed; returns it.
boost::asio::awaitable<Result<std::string>> select_inbound(ByteStream& stream,
                                                           std::span<const std::string> supported,
                                                           NegotiationConfig config = {});

}  // namespace p2p::multistream
