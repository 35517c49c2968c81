// Securing a raw connection with Noise (libp2p noise specification): runs the
// XX handshake over the stream, checks who the peer is, and returns the
// encrypted stream. Protocol negotiation of "/noise" happens before this.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <optional>

#include "p2p/base/result.hpp"
#include "p2p/multiformats/peer_id.hpp"
#include "p2p/noise/identity.hpp"
#include "p2p/stream/byte_stream.hpp"

namespace p2p::noise {

struct SecuredConnection {
    ByteStreamPtr stream;
    PeerId remote_peer;
};

// As the dialer (Noise initiator). With `expected_remote` (a dial to an
// address with /p2p/<id>) a peer that proves another id is refused.
boost::asio::awaitable<Result<SecuredConnection>> secure_outbound(ByteStreamPtr stream, const NoiseIdentity& identity,
                                                                  std::optional<PeerId> expected_remote);

// As the listener (Noise responder).
boost::asio::awaitable<Result<SecuredConnection>> secure_inbound(ByteStreamPtr stream, const NoiseIdentity& identity);

}  // namespace p2p::noise
