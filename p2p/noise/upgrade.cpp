// The handshake's I/O: each message travels behind a frame length prefix
// (frame_format.hpp).
#include "p2p/noise/upgrade.hpp"

#include <algorithm>
#include <array>
#include <vector>

#include "p2p/noise/frame_format.hpp"
#include "p2p/noise/handshake.hpp"
#include "p2p/noise/noise_stream.hpp"
#include "p2p/noise/payload.hpp"

namespace p2p::noise {

namespace asio = boost::asio;

namespace {

// The prefix and the message go out in one buffer through one write_all.
asio::awaitable<Result<void>> send_message(ByteStream& stream, const std::vector<std::uint8_t>& message) {
    // write_message keeps messages within kMaxMessageSize.
    std::vector<std::uint8_t> framed(kFrameLengthSize + message.size());
    put_frame_length(message.size(), framed.data());
    std::copy(message.begin(), message.end(), framed.begin() + kFrameLengthSize);
    co_return co_await stream.write_all(framed);
}

// Reads exactly the length prefix, then exactly as many bytes as it names; an end of stream or a
// failure in either read is returned as the error.
asio::awaitable<Result<std::vector<std::uint8_t>>> receive_message(ByteStream& stream) {
    std::array<std::uint8_t, kFrameLengthSize> length{};
    if (auto r = co_await read_exact(stream, length); !r) co_return r.error();
    std::vector<std::uint8_t> message(frame_length_at(length.data()));
    if (auto r = co_await read_exact(stream, message); !r) co_return r.error();
    co_return message;
}

// Writes our next message (with `payload`) and sends it.
asio::awaitable<Result<void>> write_step(ByteStream& stream, XxHandshake& handshake,
                                         std::span<const std::uint8_t> payload) {
    // A failure to build the message returns before anything is written to the stream.
    auto message = handshake.write_message(payload);
    if (!message) co_return message.error();
    co_return co_await send_message(stream, *message);
}

// Receives the peer's next message and returns its payload.
asio::awaitable<Result<std::vector<std::uint8_t>>> read_step(ByteStream& stream, XxHandshake& handshake) {
    // Each read must alternate with write_step in the pattern's order, since the handshake state
    // expects the peer's messages in sequence.
    auto message = co_await receive_message(stream);
    if (!message) co_return message.error();
    co_return handshake.read_message(*message);
}

Result<SecuredConnection> finish(ByteStreamPtr stream, const XxHandshake& handshake, PeerId remote) {
    // The keys are split only after all three messages went through; the NoiseStream takes
    // ownership of the raw stream together with the send and receive states.
    auto keys = handshake.split();
    if (!keys) return keys.error();
    ByteStreamPtr secured = std::make_unique<NoiseStream>(std::move(stream), std::move(keys->send),
                                                          std::move(keys->receive));
    return SecuredConnection{std::move(secured), std::move(remote)};
}

}  // namespace

asio::awaitable<Result<SecuredConnection>> secure_outbound(ByteStreamPtr stream, const NoiseIdentity& identity,
                                                           std::optional<PeerId> expected_remote) {
    // Initiator order: send message 1, read the responder's message 2 with its signed payload,
    // check it, and only then send message 3 with ours.
    XxHandshake handshake(Role::initiator, identity.static_keypair());
    // Message 1 carries no payload: nothing in it is encrypted yet.
    if (auto r = co_await write_step(*stream, handshake, {}); !r) co_return r.context("Noise handshake failed");
    auto payload = co_await read_step(*stream, handshake);
    if (!payload) co_return payload.context("Noise handshake failed");
    // The payload is checked against the static key the peer revealed in message 2, which
    // read_step has just processed.
    auto remote = verify_payload(*payload, *handshake.remote_static());
    if (!remote) co_return remote.context("Noise handshake failed");
    // A mismatch stops before message 3, so our signed payload is never sent to a peer other than
    // the dialled one.
    if (expected_remote && remote->peer != *expected_remote)
        co_return fail("Noise handshake failed: the peer is " + remote->peer.to_base58() + ", not the dialled " +
                       expected_remote->to_base58());
    if (auto r = co_await write_step(*stream, handshake, identity.signed_payload()); !r)
        co_return r.context("Noise handshake failed");
    co_return finish(std::move(stream), handshake, std::move(remote->peer));
}

// Responder order: read message 1, send message 2 with our signed payload, then read and check the
// initiator's message 3.
asio::awaitable<Result<SecuredConnection>> secure_inbound(ByteStreamPtr stream, const NoiseIdentity& identity) {
    XxHandshake handshake(Role::responder, identity.static_keypair());
    // A payload in message 1 would be unauthenticated; it is read and ignored.
    if (auto r = co_await read_step(*stream, handshake); !r) co_return r.context("Noise handshake failed");
    if (auto r = co_await write_step(*stream, handshake, identity.signed_payload()); !r)
        co_return r.context("Noise handshake failed");
    auto payload = co_await read_step(*stream, handshake);
    if (!payload) co_return payload.context("Noise handshake failed");
    // Here the remote static key comes from message 3; no expected peer is checked inbound, so any
    // peer whose payload verifies is accepted.
    auto remote = verify_payload(*payload, *handshake.remote_static());
    if (!remote) co_return remote.context("Noise handshake failed");
    co_return finish(std::move(stream), handshake, std::move(remote->peer));
}

}  // namespace p2p::noise
