// Turns a raw TCP connection into an authenticated, multiplexed one:
// multistream-select "/noise", the Noise handshake, multistream-select
// "/yamux/1.0.0", then a Yamux session.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <optional>

#include "p2p/base/result.hpp"
#include "p2p/multiformats/peer_id.hpp"
#include "p2p/multistream/config.hpp"
#include "p2p/noise/upgrade.hpp"
#include "p2p/stream/byte_stream.hpp"
#include "p2p/yamux/session.hpp"

namespace p2p::swarm {

inline constexpr std::string_view kNoiseProtocol = "/noise";
inline constexpr std::string_view kYamuxProtocol = "/yamux/1.0.0";

struct UpgradeConfig {
    std::shared_ptr<const noise::NoiseIdentity> noise;
    yamux::YamuxConfig yamux;
};

struct Upgraded {
    std::shared_ptr<yamux::Session> session;
    PeerId remote_peer;
};

boost::asio::awaitable<Result<Upgraded>> upgrade_outbound(ByteStreamPtr stream, const UpgradeConfig& config,
                                                          std::optional<PeerId> expected_peer);
boost::asio::awaitable<Result<Upgraded>> upgrade_inbound(ByteStreamPtr stream, const UpgradeConfig& config,
                                                         multistream::NegotiationConfig negotiation = {});

}  // namespace p2p::swarm
