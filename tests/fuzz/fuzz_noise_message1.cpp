// Fuzzes the Noise responder on message 1, the first thing any dialer sends.
//
// The first byte picks the mode; the rest is the input:
//   0: message 1 as the responder's handshake reads it. It is read exactly when it
//      holds an ephemeral key, its payload comes back as sent, and the answer is a
//      message 2 of the exact size or a failure that ends the handshake.
//   1: raw bytes on a stream to the listening side (length prefix and all). The
//      handshake never succeeds, never hangs, and writes at most one message 2.
//   2: an honest initiator whose ephemeral secret and message 1 payload come from
//      the input: the handshake always completes with keys that agree.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "p2p/noise/frame_format.hpp"
#include "p2p/noise/handshake.hpp"
#include "p2p/noise/identity.hpp"
#include "p2p/noise/upgrade.hpp"
#include "p2p/stream/byte_stream.hpp"
#include "p2p/testing/memory_pipe.hpp"
#include "tests/fuzz/fuzz_support.hpp"

namespace asio = boost::asio;

namespace {

using p2p::noise::Role;
using p2p::noise::XxHandshake;

constexpr std::size_t kKeySize = 32;

void check(bool condition) {
    if (!condition) __builtin_trap();
}

p2p::X25519Keypair fixed_key(std::uint8_t fill) {
    std::array<std::uint8_t, kKeySize> secret{};
    secret.fill(fill);
    return *p2p::X25519Keypair::from_secret(secret);
}

const p2p::noise::NoiseIdentity& listener_identity() {
    static const auto identity = [] {
        std::array<std::uint8_t, 32> seed{};
        seed.fill(7);
        return p2p::noise::NoiseIdentity::from_keys(*p2p::Ed25519Keypair::from_secret(seed), fixed_key(3));
    }();
    return identity;
}

void read_as_responder(std::span<const std::uint8_t> message) {
    XxHandshake responder(Role::responder, fixed_key(3), {}, fixed_key(4));
    auto payload = responder.read_message(message);
    check(payload.ok() == (message.size() >= kKeySize && message.size() <= p2p::noise::kMaxMessageSize));
    if (!payload) {
        check(!responder.is_my_turn() && !responder.write_message({}).ok());
        return;
    }
    // Nothing is encrypted before the first DH: the payload is the bytes after e.
    check(std::equal(payload->begin(), payload->end(), message.begin() + kKeySize, message.end()));
    check(responder.is_my_turn());
    auto answer = responder.write_message({});
    if (answer) {
        // e, then s and the empty payload each encrypted with a tag.
        check(answer->size() == kKeySize + kKeySize + 2 * p2p::noise::kFrameTagSize);
        check(!responder.is_my_turn() && !responder.is_finished());
    } else {
        // A low-order ephemeral gives no shared secret: the handshake is over.
        check(!responder.is_my_turn() && !responder.write_message({}).ok() && !responder.split());
    }
}

void feed_listener(std::span<const std::uint8_t> input) {
    asio::io_context io;
    p2p::testing::PipeOptions options;
    options.first.max_read_chunk = 1 + input.size() % 53;
    auto [ours, theirs] = p2p::testing::make_memory_pipe(io.get_executor(), options);
    std::optional<bool> secured;
    std::vector<std::uint8_t> answer;
    asio::co_spawn(io, [&, stream = std::move(ours)]() mutable -> asio::awaitable<void> {
        auto r = co_await p2p::noise::secure_inbound(std::move(stream), listener_identity());
        secured = r.ok();
    }, asio::detached);
    asio::co_spawn(io, [&, raw = theirs.get()]() -> asio::awaitable<void> {
        (void)co_await raw->write_all(input);
        (void)co_await raw->close_write();
        auto all = co_await p2p::read_to_end(*raw, 1 << 20);
        if (all) answer = std::move(*all);
    }, asio::detached);
    vorn_fuzz::run_ready_handlers(io);
    // Message 3 needs our ephemeral secret: no input can finish the handshake.
    check(secured.has_value() && !*secured);
    if (!answer.empty()) {
        check(answer.size() >= p2p::noise::kFrameLengthSize);
        const std::size_t length = p2p::noise::frame_length_at(answer.data());
        check(answer.size() == p2p::noise::kFrameLengthSize + length);
        check(length == kKeySize + kKeySize + 2 * p2p::noise::kFrameTagSize +
                            listener_identity().signed_payload().size());
    }
    theirs->reset();
    vorn_fuzz::run_ready_handlers(io);
}

void honest_initiator(std::span<const std::uint8_t> input) {
    if (input.size() < kKeySize || input.size() - kKeySize > p2p::noise::kMaxMessageSize - kKeySize) return;
    auto ephemeral = p2p::X25519Keypair::from_secret(input.first(kKeySize));
    if (!ephemeral) return;
    XxHandshake initiator(Role::initiator, fixed_key(1), {}, std::move(*ephemeral));
    XxHandshake responder(Role::responder, fixed_key(3), {}, fixed_key(4));
    auto m1 = initiator.write_message(input.subspan(kKeySize));
    check(m1.ok());
    auto payload = responder.read_message(*m1);
    check(payload.ok() && std::equal(payload->begin(), payload->end(), input.begin() + kKeySize, input.end()));
    auto m2 = responder.write_message({});
    check(m2.ok() && initiator.read_message(*m2).ok());
    auto m3 = initiator.write_message({});
    check(m3.ok() && responder.read_message(*m3).ok());
    auto a = initiator.split();
    auto b = responder.split();
    check(a.ok() && b.ok());
    check(*a->send.key() == *b->receive.key() && *a->receive.key() == *b->send.key());
    check(a->handshake_hash == b->handshake_hash);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    std::span<const std::uint8_t> input(data + 1, size - 1);
    switch (data[0] % 3) {
        case 0: read_as_responder(input); break;
        case 1: feed_listener(input); break;
        default: honest_initiator(input); break;
    }
    return 0;
}
