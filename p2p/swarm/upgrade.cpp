/*
 * Upgrades a raw byte stream one step at a time, as one coroutine per direction. First
 * multistream-select agrees on Noise over the raw stream. The Noise handshake then wraps the
 * stream and yields the remote peer. Multistream-select then agrees on Yamux over the encrypted
 * stream, and a Yamux session is built on top of it. The dialing side selects as initiator and
 * becomes the Yamux client; the listening side answers with the given negotiation settings and
 * becomes the server. Any failed step returns at once, with context naming that step.
 */
#include "p2p/swarm/upgrade.hpp"

#include "p2p/multistream/negotiate.hpp"

namespace p2p::swarm {

namespace asio = boost::asio;

namespace {

// Function-local statics are built once on first use and then shared by every upgrade, so a
// negotiation never builds its own list.
const std::vector<std::string>& noise_protocols() {
    static const std::vector<std::string> list{std::string(kNoiseProtocol)};
    return list;
}

const std::vector<std::string>& yamux_protocols() {
    static const std::vector<std::string> list{std::string(kYamuxProtocol)};
    return list;
}

}  // namespace

asio::awaitable<Result<Upgraded>> upgrade_outbound(ByteStreamPtr stream, const UpgradeConfig& config,
                                                   std::optional<PeerId> expected_peer) {
    if (auto chosen = co_await multistream::select_outbound(*stream, noise_protocols()); !chosen)
        co_return chosen.error().context("security negotiation failed");
    // The raw stream is moved into the handshake here; every later step uses secured->stream only,
    // and expected_peer is passed on to the Noise layer.
    auto secured = co_await noise::secure_outbound(std::move(stream), *config.noise, std::move(expected_peer));
    if (!secured) co_return secured.error().context("Noise handshake failed");
    if (auto chosen = co_await multistream::select_outbound(*secured->stream, yamux_protocols()); !chosen)
        co_return chosen.error().context("muxer negotiation failed");
    // The session takes over the encrypted stream; the peer identity comes from the handshake, not
    // from expected_peer.
    auto session = std::make_shared<yamux::Session>(std::move(secured->stream), yamux::Role::client, config.yamux);
    co_return Upgraded{std::move(session), std::move(secured->remote_peer)};
}

asio::awaitable<Result<Upgraded>> upgrade_inbound(ByteStreamPtr stream, const UpgradeConfig& config,
                                                  multistream::NegotiationConfig negotiation) {
    if (auto chosen = co_await multistream::select_inbound(*stream, noise_protocols(), negotiation); !chosen)
        co_return chosen.error().context("security negotiation failed");
    auto secured = co_await noise::secure_inbound(std::move(stream), *config.noise);
    if (!secured) co_return secured.error().context("Noise handshake failed");
    if (auto chosen = co_await multistream::select_inbound(*secured->stream, yamux_protocols(), negotiation); !chosen)
        co_return chosen.error().context("muxer negotiation failed");
    auto session = std::make_shared<yamux::Session>(std::move(secured->stream), yamux::Role::server, config.yamux);
    co_return Upgraded{std::move(session), std::move(secured->remote_peer)};
}

}  // namespace p2p::swarm
