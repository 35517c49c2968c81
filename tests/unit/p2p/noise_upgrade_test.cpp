// secure_outbound / secure_inbound over loopback TCP: identities, data both
// ways, and peers that lie about who they are or break off.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <functional>
#include <random>

#include "noise_test_support.hpp"
#include "p2p/noise/frame_format.hpp"
#include "p2p/noise/handshake.hpp"
#include "p2p/noise/noise_stream.hpp"
#include "p2p/noise/payload.hpp"
#include "p2p/noise/upgrade.hpp"
#include "p2p/stream/stream_errors.hpp"

namespace p2p::noise {
namespace {

namespace asio = boost::asio;
using Bytes = std::vector<std::uint8_t>;
using Secured = Result<SecuredConnection>;

// Each call makes a fresh Ed25519 identity, so two calls give different peers.
NoiseIdentity new_identity() { return *NoiseIdentity::generate(Ed25519Keypair::generate()); }

// Errors are checked by a substring of their description, because the cases differ only in text.
bool mentions(const Error& e, std::string_view text) { return e.describe().find(text) != std::string::npos; }

// `dialer` runs `secure_outbound` over the client socket and `listener` runs `secure_inbound` over
// the server socket on one io_context; `outbound` and `inbound` hold their results.
struct Handshake {
    asio::io_context io;
    NoiseIdentity dialer = new_identity();
    NoiseIdentity listener = new_identity();
    std::optional<Secured> outbound, inbound;

    // `expected` goes to `secure_outbound` unchanged; both sides run concurrently, and the asserts
    // require each to finish within the time limit.
    void run(std::optional<PeerId> expected) {
        auto [client, server] = test::make_tcp_pair(io);
        test::spawn_into(io, secure_outbound(std::move(client), dialer, std::move(expected)), outbound);
        test::spawn_into(io, secure_inbound(std::move(server), listener), inbound);
        ASSERT_TRUE(test::run_bounded(io));
        ASSERT_TRUE(outbound && inbound);
    }
};

// A fixed seed, so calls of equal length return equal bytes and a shorter result is a prefix of a
// longer one.
Bytes random_bytes(std::size_t n) {
    std::mt19937 gen(42);
    Bytes out(n);
    for (auto& b : out) b = static_cast<std::uint8_t>(gen());
    return out;
}

TEST(NoiseUpgrade, BothSidesLearnThePeerAndExchangeExactBytes) {
    Handshake h;
    // The dialer expects exactly the listener's peer id.
    h.run(h.listener.local_peer());
    ASSERT_TRUE(*h.outbound) << h.outbound->error().describe();
    ASSERT_TRUE(*h.inbound) << h.inbound->error().describe();
    EXPECT_EQ((*h.outbound)->remote_peer, h.listener.local_peer());
    EXPECT_EQ((*h.inbound)->remote_peer, h.dialer.local_peer());

    ByteStream& a = *(*h.outbound)->stream;
    ByteStream& b = *(*h.inbound)->stream;
    const Bytes a_to_b = random_bytes(1 << 20);
    // One byte past the frame limit makes this direction span two frames.
    Bytes b_to_a = random_bytes(kMaxFramePlaintext + 1);
    // Both buffers come from the same seed, so without this flip `b_to_a` would equal the start of
    // `a_to_b` and crossed directions could still compare equal.
    b_to_a[0] ^= 0xff;
    std::optional<Result<void>> a_sent, b_sent;
    std::optional<Result<Bytes>> a_got, b_got;
    // Each side writes then closes its half while reading the other's.
    auto send = [](ByteStream& s, const Bytes& data) -> asio::awaitable<Result<void>> {
        if (auto r = co_await s.write_all(data); !r) co_return r;
        co_return co_await s.close_write();
    };
    // Each side closes its write half after its data, which lets the other side's `read_to_end`
    // finish; the data and streams stay in scope until the run below ends.
    test::spawn_into(h.io, send(a, a_to_b), a_sent);
    test::spawn_into(h.io, send(b, b_to_a), b_sent);
    // The 2 MiB limit is above the 1 MiB sent, so it never cuts a read short.
    test::spawn_into(h.io, read_to_end(a, 2 << 20), a_got);
    test::spawn_into(h.io, read_to_end(b, 2 << 20), b_got);
    // Writers and readers run concurrently, so each side drains what the other sends while it
    // writes.
    ASSERT_TRUE(test::run_bounded(h.io));
    ASSERT_TRUE(a_sent && *a_sent && b_sent && *b_sent);
    ASSERT_TRUE(a_got && *a_got && b_got && *b_got);
    EXPECT_EQ(**b_got, a_to_b);
    EXPECT_EQ(**a_got, b_to_a);
}

TEST(NoiseUpgrade, DialRefusesAPeerWithAnotherId) {
    Handshake h;
    const PeerId someone_else = PeerId::random();
    // The dialer expects a random id that the listener does not have.
    h.run(someone_else);
    ASSERT_FALSE(*h.outbound);
    // The error names the expected id in base58.
    EXPECT_TRUE(mentions(h.outbound->error(), someone_else.to_base58())) << h.outbound->error().describe();
    // The dialer never sends message 3, so the listener fails too.
    EXPECT_FALSE(*h.inbound);
}

// A peer driving the XX state machine by hand, to send payloads of its choosing.
struct RawPeer {
    // `stream` is borrowed; the test keeps the owning socket pointer alive for as long as the peer
    // is used.
    XxHandshake handshake;
    ByteStream& stream;

    // Each handshake message goes out with a 2-byte big-endian length prefix, the same format
    // `receive` reads back.
    asio::awaitable<Result<void>> send(std::span<const std::uint8_t> payload) {
        auto m = handshake.write_message(payload);
        if (!m) co_return m.error();
        Bytes framed = {static_cast<std::uint8_t>(m->size() >> 8), static_cast<std::uint8_t>(m->size())};
        framed.insert(framed.end(), m->begin(), m->end());
        co_return co_await stream.write_all(framed);
    }
    // Reads the 2-byte length and then exactly that many bytes, and feeds them to the state
    // machine; the decrypted payload is discarded because only success matters.
    asio::awaitable<Result<void>> receive() {
        std::array<std::uint8_t, 2> len{};
        if (auto r = co_await read_exact(stream, len); !r) co_return r;
        Bytes m((std::size_t{len[0]} << 8) | len[1]);
        if (auto r = co_await read_exact(stream, m); !r) co_return r;
        auto payload = handshake.read_message(m);
        if (!payload) co_return payload.error();
        co_return Result<void>{};
    }
};

// Field 1 (Type) is a varint 0 and field 2 (Data) holds 32 bytes, so the key parses but names the
// RSA type.
Bytes rsa_key_protobuf() {
    // PublicKey { Type = RSA (0), Data = 32 bytes }
    Bytes key = {0x08, 0x00, 0x12, 32};
    key.resize(key.size() + 32, 0xab);
    return key;
}

// `payload` builds the bytes from the raw peer's identity keypair and its own static public key;
// `expected_text` must appear in the honest side's error.
struct BadPayload {
    const char* name;
    std::function<Bytes(const Ed25519Keypair&, const X25519Key& static_public)> payload;
    const char* expected_text;
};

const BadPayload bad_payloads[] = {
    {"signature over another key",
     [](const Ed25519Keypair& id, const X25519Key&) {
         // A key other than the one the handshake uses, so the signature covers the wrong static
         // key.
         X25519Key other{};
         other[0] = 9;
         return encode_payload(make_signed_payload(id, other));
     },
     "does not verify"},
    {"signature bit flipped",
     [](const Ed25519Keypair& id, const X25519Key& s) {
         auto p = make_signed_payload(id, s);
         // One bit of the signature is flipped and the rest of the payload is intact.
         p.identity_sig[5] ^= 1;
         return encode_payload(p);
     },
     "does not verify"},
    {"signature by another identity",
     [](const Ed25519Keypair& id, const X25519Key& s) {
         // Signed by a fresh identity but claiming `id`, so the key and the signature disagree.
         auto p = make_signed_payload(Ed25519Keypair::generate(), s);
         p.identity_key = id.public_key().to_protobuf();
         return encode_payload(p);
     },
     "does not verify"},
    {"RSA identity key",
     [](const Ed25519Keypair& id, const X25519Key& s) {
         auto p = make_signed_payload(id, s);
         // Keeps the valid signature but swaps in the RSA key, so the expected error concerns the
         // key type, not the signature.
         p.identity_key = rsa_key_protobuf();
         return encode_payload(p);
     },
     "unsupported key type"},
    {"no identity key", [](const Ed25519Keypair&, const X25519Key&) { return Bytes{}; }, "no identity key"},
    {"not a protobuf", [](const Ed25519Keypair&, const X25519Key&) { return Bytes{0xff, 0xff, 0xff}; },
     "not a valid protobuf"},
};

// Here the raw peer is the initiator: it sends message 1, reads message 2, then puts the bad
// payload in message 3, the message that carries the initiator's identity.
TEST(NoiseUpgrade, ListenerRefusesBadInitiatorPayloads) {
    for (const auto& c : bad_payloads) {
        SCOPED_TRACE(c.name);
        asio::io_context io;
        NoiseIdentity listener = new_identity();
        auto id = Ed25519Keypair::generate();
        auto static_key = *X25519Keypair::generate();
        auto [client, server] = test::make_tcp_pair(io);
        // Borrows the client socket, while `client` stays owned here for the whole case.
        RawPeer raw{XxHandshake(Role::initiator, static_key), *client};
        const Bytes payload = c.payload(id, static_key.public_key());
        std::optional<Secured> inbound;
        std::optional<Result<void>> attacker;
        test::spawn_into(io, secure_inbound(std::move(server), listener), inbound);
        auto attack = [&]() -> asio::awaitable<Result<void>> {
            if (auto r = co_await raw.send({}); !r) co_return r;
            if (auto r = co_await raw.receive(); !r) co_return r;
            co_return co_await raw.send(payload);
        };
        // Only the listener's result is checked; the raw peer's own outcome is not.
        test::spawn_into(io, attack(), attacker);
        ASSERT_TRUE(test::run_bounded(io));
        ASSERT_TRUE(inbound);
        ASSERT_FALSE(*inbound);
        EXPECT_TRUE(mentions(inbound->error(), c.expected_text)) << inbound->error().describe();
    }
}

// Here the raw peer responds: its bad payload rides in message 2, and a dialer that rejects it
// must stop instead of sending message 3.
TEST(NoiseUpgrade, DialerRefusesBadResponderPayloads) {
    for (const auto& c : bad_payloads) {
        SCOPED_TRACE(c.name);
        asio::io_context io;
        NoiseIdentity dialer = new_identity();
        auto id = Ed25519Keypair::generate();
        auto static_key = *X25519Keypair::generate();
        auto [client, server] = test::make_tcp_pair(io);
        RawPeer raw{XxHandshake(Role::responder, static_key), *server};
        const Bytes payload = c.payload(id, static_key.public_key());
        std::optional<Secured> outbound;
        std::optional<Result<void>> attacker;
        test::spawn_into(io, secure_outbound(std::move(client), dialer, std::nullopt), outbound);
        auto attack = [&]() -> asio::awaitable<Result<void>> {
            if (auto r = co_await raw.receive(); !r) co_return r;
            if (auto r = co_await raw.send(payload); !r) co_return r;
            co_return co_await raw.receive();  // the dialer must not send message 3
        };
        test::spawn_into(io, attack(), attacker);
        ASSERT_TRUE(test::run_bounded(io));
        // Both must finish, and the raw peer's last step waits for message 3.
        ASSERT_TRUE(outbound && attacker);
        ASSERT_FALSE(*outbound);
        EXPECT_TRUE(mentions(outbound->error(), c.expected_text)) << outbound->error().describe();
        // The raw peer's wait for message 3 fails, so the dialer sent nothing more.
        EXPECT_FALSE(*attacker);
    }
}

// Each case runs with us as listener and again as dialer, while the peer sends the bytes and
// closes its write half.
TEST(NoiseUpgrade, TruncatedHandshakeMessagesFailCleanly) {
    struct Case {
        const char* name;
        Bytes bytes;  // what the peer sends before closing its half
    };
    // The first case ends at once, the second ends inside the prefix, the third announces 65535
    // bytes but sends 100, and the last announces an empty message.
    const Case cases[] = {
        {"nothing", {}},
        {"half a length", {0x00}},
        {"length announcing more than follows", [] {
             Bytes b = {0xff, 0xff};
             b.resize(2 + 100, 7);
             return b;
         }()},
        {"empty message", {0x00, 0x00}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (bool as_listener : {true, false}) {
            asio::io_context io;
            NoiseIdentity us = new_identity();
            auto [client, server] = test::make_tcp_pair(io);
            // The moves pick our end and theirs by role; whichever pointer is not moved into
            // `ours` or `theirs` is left null.
            ByteStreamPtr ours = as_listener ? std::move(server) : std::move(client);
            ByteStreamPtr theirs = as_listener ? std::move(client) : std::move(server);
            std::optional<Secured> result;
            if (as_listener)
                test::spawn_into(io, secure_inbound(std::move(ours), us), result);
            else
                test::spawn_into(io, secure_outbound(std::move(ours), us, std::nullopt), result);
            std::optional<Result<void>> peer;
            // Closing after the bytes gives our side an end of stream, so a short message ends in
            // an error rather than a wait until the time limit.
            auto send_and_close = [&]() -> asio::awaitable<Result<void>> {
                if (auto r = co_await theirs->write_all(c.bytes); !r) co_return r;
                co_return co_await theirs->close_write();
            };
            test::spawn_into(io, send_and_close(), peer);
            ASSERT_TRUE(test::run_bounded(io));
            ASSERT_TRUE(result);
            // Only failure is required here, not a particular error.
            EXPECT_FALSE(*result);
        }
    }
}

TEST(NoiseUpgrade, IdentityPayloadIsSignedOverTheStaticKey) {
    NoiseIdentity identity = new_identity();
    // The payload verifies against the identity's own static public key and yields its peer id.
    auto verified = verify_payload(identity.signed_payload(), identity.static_keypair().public_key());
    ASSERT_TRUE(verified) << verified.error().describe();
    EXPECT_EQ(verified->peer, identity.local_peer());
    // No extensions are set in this payload.
    EXPECT_FALSE(verified->extensions);
    // Another node's static key does not match this payload.
    EXPECT_FALSE(verify_payload(identity.signed_payload(), new_identity().static_keypair().public_key()));
    // Each node makes its own static key.
    EXPECT_NE(identity.static_keypair().public_key(), new_identity().static_keypair().public_key());
}

TEST(NoiseUpgrade, PayloadFieldNumbersAndExtensionsRoundTrip) {
    // identity_key {1, 2}, identity_sig {3}, and extensions with one certhash {4, 5} and one muxer
    // name.
    HandshakePayload payload{{1, 2}, {3}, NoiseExtensions{{{4, 5}}, {"/yamux/1.0.0"}}};
    const Bytes encoded = encode_payload(payload);
    // identity_key = 1, identity_sig = 2, extensions = 4 holding
    // webtransport_certhashes = 1 and stream_muxers = 2.
    const Bytes expected = {0x0a, 2, 1, 2, 0x12, 1, 3, 0x22, 18, 0x0a, 2, 4, 5, 0x12, 12,
                            '/', 'y', 'a', 'm', 'u', 'x', '/', '1', '.', '0', '.', '0'};
    // Tags are (field << 3) | 2: 0x0a, 0x12, and 0x22 = 34 for field 4, whose length 18 is 4 bytes
    // for the certhash (0x0a, 2, 4, 5) plus 14 for the muxer (0x12, 12 and its 12 characters);
    // field 3 is absent.
    EXPECT_EQ(encoded, expected);
    // Decoding the exact bytes must give back every field.
    auto decoded = decode_payload(encoded);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->identity_key, payload.identity_key);
    EXPECT_EQ(decoded->identity_sig, payload.identity_sig);
    ASSERT_TRUE(decoded->extensions);
    EXPECT_EQ(decoded->extensions->webtransport_certhashes, payload.extensions->webtransport_certhashes);
    EXPECT_EQ(decoded->extensions->stream_muxers, payload.extensions->stream_muxers);
}

}  // namespace
}  // namespace p2p::noise
