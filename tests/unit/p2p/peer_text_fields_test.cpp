// Text fields of identify, Kademlia and the Noise payload come from peers: bytes
// that are not UTF-8 must reach our own checks silently (protobuf would write to
// standard error for each), and valid text must come through unchanged.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <functional>
#include <iostream>
#include <string>
#include <vector>

#include "p2p/multiformats/varint.hpp"
#include "p2p/noise/payload.hpp"
#include "p2p/protocols/identify/info.hpp"
#include "p2p/protocols/kad/message.hpp"

namespace {

using Bytes = std::vector<std::uint8_t>;

const std::string kNotUtf8 = "\xff\xc0\x80 bad";  // an invalid byte, then an overlong NUL
// Valid multi-byte UTF-8, which must come through unchanged.
const std::string kAccented = "agent/\xc3\xa9t\xc3\xa9 \xe2\x9c\x93";

// A length-delimited protobuf field; appended to a message, it sets an optional
// field, adds to a repeated one, or merges into an embedded message.
Bytes field(std::uint32_t number, std::string_view value) {
    Bytes out;
    // The tag is the field number shifted by 3 with wire type 2, widened before the shift; for
    // field 5 it is 42.
    p2p::append_varint(out, std::uint64_t{number} << 3 | 2);
    p2p::append_varint(out, value.size());
    out.insert(out.end(), value.begin(), value.end());
    return out;
}

// Takes `a` by value and returns it grown, so the caller's bytes stay intact.
Bytes concat(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Turns a built field into text so it can nest as the value of another field.
std::string as_text(const Bytes& b) { return std::string(b.begin(), b.end()); }

// What `run` writes to file descriptor 2 while it runs.
std::string stderr_of(const std::function<void()>& run) {
    // Flushing both C stdio and iostreams before the swap keeps earlier buffered output out of the
    // capture.
    std::fflush(stderr);
    std::cerr.flush();
    FILE* capture = std::tmpfile();
    // fd 2 is saved, pointed at the temp file while `run` runs, then restored; flushing again
    // before the restore sends `run`'s buffered output into the capture.
    const int saved = dup(STDERR_FILENO);
    dup2(fileno(capture), STDERR_FILENO);
    run();
    std::fflush(stderr);
    std::cerr.flush();
    dup2(saved, STDERR_FILENO);
    close(saved);
    std::string out;
    // Reads from the start, because writing left the position at the end.
    std::rewind(capture);
    for (int c; (c = std::fgetc(capture)) != EOF;) out.push_back(static_cast<char>(c));
    std::fclose(capture);
    return out;
}

// Includes a protocol name in valid non-ASCII UTF-8 alongside the given agent.
p2p::identify::Info sample_info(std::string agent) {
    return p2p::identify::Info{p2p::Ed25519Keypair::generate().public_key(),
                               "/test/id/1.0.0",
                               std::move(agent),
                               {*p2p::Multiaddr::from_string("/ip4/127.0.0.1/tcp/4001")},
                               {"/ipfs/id/1.0.0", "/test/\xc3\xa9/1.0.0"},
                               {}};
}

// For the two optional fields the appended bad value comes last, yet the field must end up empty
// rather than hold it or the earlier good text; a bad repeated protocol entry is dropped while the
// others stay.
TEST(PeerTextFields, IdentifyLeavesOutTextThatIsNotUtf8AndWritesNothing) {
    const auto info = sample_info(kAccented);
    const Bytes good = p2p::identify::encode_info(info);
    struct Case {
        const char* name;
        Bytes appended;
        // Adjusts the expected full and push results for what the case drops.
        std::function<void(p2p::identify::Info&, p2p::identify::PushInfo&)> expect;
    };
    const Case cases[] = {
        {"valid text", {}, [](auto&, auto&) {}},
        {"protocol version", field(5, kNotUtf8),
         [](auto& full, auto& push) {
             full.protocol_version.clear();
             push.protocol_version.reset();
         }},
        {"agent version", field(6, kNotUtf8),
         [](auto& full, auto& push) {
             full.agent_version.clear();
             push.agent_version.reset();
         }},
        {"one protocol name", field(3, kNotUtf8), [](auto&, auto&) {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes wire = concat(good, c.appended);
        // Both start as failures, so a decode that never ran cannot pass.
        p2p::Result<p2p::identify::Info> full = p2p::fail("not run");
        p2p::Result<p2p::identify::PushInfo> push = p2p::fail("not run");
        // Both decoders run inside the capture, and neither may write anything.
        EXPECT_EQ(stderr_of([&] {
                      full = p2p::identify::decode_info(wire);
                      push = p2p::identify::decode_push_info(wire);
                  }),
                  "");
        ASSERT_TRUE(full) << full.error().describe();
        ASSERT_TRUE(push) << push.error().describe();
        auto want = info;
        p2p::identify::PushInfo want_push{info.public_key, info.protocol_version, info.agent_version,
                                          info.listen_addrs, info.protocols, std::nullopt};
        c.expect(want, want_push);
        EXPECT_EQ(*full, want);
        // Push fields are compared one by one, so the last member, left empty in `want_push`, is
        // not compared.
        EXPECT_EQ(push->protocol_version, want_push.protocol_version);
        EXPECT_EQ(push->agent_version, want_push.agent_version);
        EXPECT_EQ(push->protocols, want_push.protocols);
    }
}

TEST(PeerTextFields, NoiseMuxerNamesThatAreNotUtf8AreLeftOutSilently) {
    // Three-byte key, two-byte signature, no certhashes and one muxer name.
    p2p::noise::HandshakePayload payload{{1, 2, 3}, {4, 5}, p2p::noise::NoiseExtensions{{}, {"/yamux/1.0.0"}}};
    const Bytes good = p2p::noise::encode_payload(payload);
    // Field 4 (extensions) again merges into the first: field 2 adds a muxer name.
    const Bytes bad = concat(good, field(4, as_text(field(2, kNotUtf8))));
    // The good wire checks valid text too; both wires must give exactly the one valid muxer name.
    for (const Bytes* wire : {&good, &bad}) {
        p2p::Result<p2p::noise::HandshakePayload> decoded = p2p::fail("not run");
        EXPECT_EQ(stderr_of([&] { decoded = p2p::noise::decode_payload(*wire); }), "");
        ASSERT_TRUE(decoded) << decoded.error().describe();
        EXPECT_EQ(decoded->identity_key, payload.identity_key);
        ASSERT_TRUE(decoded->extensions);
        EXPECT_EQ(decoded->extensions->stream_muxers, std::vector<std::string>{"/yamux/1.0.0"});
    }
}

TEST(PeerTextFields, KademliaRecordTimeReceivedThatIsNotUtf8IsIgnoredSilently) {
    p2p::kad::Message message;
    message.type = p2p::kad::MessageType::put_value;
    message.key = {'k'};
    // A record with a key and a value and both optional fields empty.
    message.record = p2p::kad::Record{{'k'}, {'v'}, std::nullopt, std::nullopt};
    const Bytes good = p2p::kad::encode_message(message);
    // Field 3 (record) again merges into the first: field 5 is timeReceived.
    for (const std::string& time : {std::string("2026-12-16T14:00:00Z"), kNotUtf8}) {
        SCOPED_TRACE(time);
        const Bytes wire = concat(good, field(3, as_text(field(5, time))));
        p2p::Result<p2p::kad::Message> decoded = p2p::fail("not run");
        EXPECT_EQ(stderr_of([&] { decoded = p2p::kad::decode_message(wire); }), "");
        ASSERT_TRUE(decoded) << decoded.error().describe();
        ASSERT_TRUE(decoded->record);
        EXPECT_EQ(decoded->record->key, message.record->key);
        EXPECT_EQ(decoded->record->value, message.record->value);
    }
}

}  // namespace
