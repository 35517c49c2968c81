// Feeds a Noise channel, set up by a real handshake with fixed keys, a run of
// transport frames built from the input: authentic frames, frames with a byte
// changed, raw bytes, a frame cut short, a length below the tag's size. The
// reader must get exactly the plaintext of the authentic frames before the
// first bad piece, then an error coded as a stream error; a clean end only when
// every piece was good. The same plaintext then goes out through the channel's
// sending side: every frame on the wire stays within the frame limits, all but
// the last are full, and they open, in nonce order, to the bytes written.
//
// Input: one byte of read sizes, then pieces of [kind][length, 2 bytes LE][body].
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
#include "p2p/noise/noise_stream.hpp"
#include "p2p/runtime/crypto_pool.hpp"
#include "p2p/stream/stream_errors.hpp"
#include "p2p/testing/memory_pipe.hpp"
#include "tests/fuzz/fuzz_support.hpp"

namespace asio = boost::asio;

namespace {

using Bytes = std::vector<std::uint8_t>;
using p2p::noise::CipherState;

void check(bool condition) {
    if (!condition) __builtin_trap();
}

p2p::X25519Keypair fixed_key(std::uint8_t fill) {
    std::array<std::uint8_t, 32> secret{};
    secret.fill(fill);
    return *p2p::X25519Keypair::from_secret(secret);
}

// Initiator-to-responder keys of one handshake between fixed keys.
struct Keys {
    CipherState send;     // the initiator's, sealing what we feed
    CipherState receive;  // the responder's, opening it
};

const Keys& fixed_keys() {
    static const Keys keys = [] {
        using p2p::noise::Role;
        p2p::noise::XxHandshake initiator(Role::initiator, fixed_key(1), {}, fixed_key(2));
        p2p::noise::XxHandshake responder(Role::responder, fixed_key(3), {}, fixed_key(4));
        check(responder.read_message(*initiator.write_message({})).ok());
        check(initiator.read_message(*responder.write_message({})).ok());
        check(responder.read_message(*initiator.write_message({})).ok());
        return Keys{initiator.split()->send, responder.split()->receive};
    }();
    return keys;
}

Bytes seal(CipherState& sender, std::span<const std::uint8_t> plaintext) {
    Bytes frame(p2p::noise::kFrameLengthSize + plaintext.size() + p2p::noise::kFrameTagSize);
    p2p::noise::put_frame_length(frame.size() - p2p::noise::kFrameLengthSize, frame.data());
    auto body = std::span(frame).subspan(p2p::noise::kFrameLengthSize, plaintext.size());
    std::copy(plaintext.begin(), plaintext.end(), body.begin());
    auto tag = std::span(frame).last<p2p::noise::kFrameTagSize>();
    check(sender.encrypt_in_place({}, body, tag).ok());
    return frame;
}

struct Wire {
    Bytes bytes;
    Bytes expected;  // plaintext of the authentic frames before the first bad piece
    bool bad = false;
};

Wire build_wire(std::span<const std::uint8_t> input) {
    CipherState sender = fixed_keys().send;
    Wire wire;
    auto append = [&](const Bytes& b) { wire.bytes.insert(wire.bytes.end(), b.begin(), b.end()); };
    while (input.size() >= 3 && !wire.bad) {
        const std::uint8_t kind = input[0] % 5;
        std::size_t length = input[1] | std::size_t{input[2]} << 8;
        input = input.subspan(3);
        length = std::min({length, input.size(), p2p::noise::kMaxFramePlaintext});
        auto body = input.first(length);
        input = input.subspan(length);
        switch (kind) {
            case 0:  // authentic
                append(seal(sender, body));
                wire.expected.insert(wire.expected.end(), body.begin(), body.end());
                break;
            case 1: {  // authentic, then one byte changed
                Bytes frame = seal(sender, body);
                const std::size_t at = (length * 7919 + kind) % frame.size();
                frame[at] ^= static_cast<std::uint8_t>(body.empty() ? 0x80 : body[0] | 1);
                append(frame);
                wire.bad = true;
                break;
            }
            case 2:  // raw bytes: no key, so never authentic
                append(Bytes(body.begin(), body.end()));
                wire.bad = !body.empty();
                break;
            case 3: {  // authentic but cut short, and the stream ends there
                Bytes frame = seal(sender, body);
                frame.resize(1 + length % (frame.size() - 1));
                append(frame);
                wire.bad = true;
                break;
            }
            default:  // a length that leaves no room for the tag
                append(Bytes{0, static_cast<std::uint8_t>(length % p2p::noise::kMinFrameLength)});
                wire.bad = true;
                break;
        }
    }
    return wire;
}

// Runs everything ready on `io`: single-threaded and in memory, so once nothing is
// ready, nothing else can happen.
void settle(asio::io_context& io) {
    vorn_fuzz::run_ready_handlers(io);
}

void check_receive(const Wire& wire, std::uint8_t sizes, p2p::rt::CryptoPool& pool) {
    asio::io_context io;
    p2p::testing::PipeOptions options;
    options.first.max_read_chunk = 1 + sizes % 64 * 97;
    auto [ours, theirs] = p2p::testing::make_memory_pipe(io.get_executor(), options);
    p2p::noise::NoiseStream channel(std::move(ours), CipherState(), fixed_keys().receive, pool);
    Bytes got;
    std::optional<p2p::Result<std::size_t>> last;
    asio::co_spawn(io, [&, raw = theirs.get()]() -> asio::awaitable<void> {
        (void)co_await raw->write_all(wire.bytes);
        (void)co_await raw->close_write();
    }, asio::detached);
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
        std::vector<std::uint8_t> buffer(1 + sizes / 64 * 4000);
        for (int i = 0; i < 200000; ++i) {
            auto n = co_await channel.read_some(buffer);
            last = n;
            if (!n || *n == 0) co_return;
            got.insert(got.end(), buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(*n));
        }
    }, asio::detached);
    settle(io);
    check(last.has_value());
    check(got == wire.expected);
    if (wire.bad) {
        check(!*last);
        check(last->error().root_cause().code().category() == p2p::stream_category());
    } else {
        check(*last && **last == 0);
    }
    channel.reset();
    theirs->reset();
    settle(io);
}

void check_send(const Bytes& plaintext, p2p::rt::CryptoPool& pool) {
    asio::io_context io;
    auto [ours, theirs] = p2p::testing::make_memory_pipe(io.get_executor());
    p2p::noise::NoiseStream channel(std::move(ours), fixed_keys().send, CipherState(), pool);
    Bytes wire;
    bool ended = false;
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
        check((co_await channel.write_all(plaintext)).ok());
        check((co_await channel.close_write()).ok());
    }, asio::detached);
    asio::co_spawn(io, [&, raw = theirs.get()]() -> asio::awaitable<void> {
        auto all = co_await p2p::read_to_end(*raw, 1 << 20);
        if (all) wire = std::move(*all);
        ended = all.ok();
    }, asio::detached);
    settle(io);
    check(ended);
    CipherState opener = fixed_keys().receive;
    Bytes opened;
    std::span<std::uint8_t> rest(wire);
    while (!rest.empty()) {
        check(rest.size() >= p2p::noise::kFrameLengthSize);
        const std::size_t length = p2p::noise::frame_length_at(rest.data());
        check(length >= p2p::noise::kMinFrameLength && length <= p2p::noise::kMaxMessageSize);
        check(rest.size() >= p2p::noise::kFrameLengthSize + length);
        auto body = rest.subspan(p2p::noise::kFrameLengthSize, length - p2p::noise::kFrameTagSize);
        auto tag = rest.subspan(p2p::noise::kFrameLengthSize + body.size()).first<p2p::noise::kFrameTagSize>();
        check(opener.decrypt_in_place({}, body, tag).ok());
        rest = rest.subspan(p2p::noise::kFrameLengthSize + length);
        // Only the last frame may carry less than a full frame's plaintext.
        check(body.size() == p2p::noise::kMaxFramePlaintext || rest.empty());
        opened.insert(opened.end(), body.begin(), body.end());
    }
    check(opened == plaintext);
    check(wire.size() == p2p::noise::framed_size(plaintext.size()));
    channel.reset();
    theirs->reset();
    settle(io);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    // No pool threads: frames are opened inline, so a run is deterministic.
    static p2p::rt::CryptoPool pool(0);
    const Wire wire = build_wire(std::span(data + 1, size - 1));
    check_receive(wire, data[0], pool);
    check_send(wire.expected, pool);
    return 0;
}
