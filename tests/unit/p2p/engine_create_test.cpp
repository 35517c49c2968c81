// Each protocol engine's create refuses settings it cannot work with, and says
// which check failed around the engine's name; the defaults pass.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "p2p/protocols/identify/behaviour.hpp"
#include "p2p/protocols/mdns/behaviour.hpp"
#include "p2p/protocols/request_response/behaviour.hpp"
#include "tests/support/text_codec.hpp"

namespace {

// One row of a create check: spoil changes a copy of the engine's base settings, and cause is the
// reason text the refusal must carry.
template <class TConfig>
struct Case {
    std::string cause;  // empty: accepted
    std::function<void(TConfig&)> spoil;
};

// Runs every row against its own copy of base. A refused row must describe itself as check, then
// ": ", then the cause, e.g. "Invalid identify config: the stream timeout must not be zero".
template <class TBehaviour, class TConfig>
void check_cases(const TConfig& base, const std::string& check, const std::vector<Case<TConfig>>& cases) {
    for (const auto& c : cases) {
        // A fresh copy per row keeps one row's spoil from carrying into the next, so each row
        // breaks exactly one rule.
        TConfig config = base;
        c.spoil(config);
        auto created = TBehaviour::create(std::move(config));
        if (c.cause.empty()) {
            // The error text is streamed only when the expectation fails, so it is read only from
            // a refused result.
            EXPECT_TRUE(created) << created.error().describe();
            continue;
        }
        // ASSERT stops the test when a bad config is accepted, so error() below is read only from
        // a refused result.
        ASSERT_FALSE(created) << c.cause;
        EXPECT_EQ(created.error().describe(), check + ": " + c.cause);
    }
}

TEST(EngineCreate, IdentifyRefusesUnusableSettings) {
    namespace id = p2p::identify;
    using C = Case<id::Config>;
    // Only the public key is supplied; every other field keeps its default, and the first row
    // requires that base to pass unchanged.
    const id::Config base{.local_public_key = p2p::Ed25519Keypair::generate().public_key()};
    // Clearing push_protocol shows the empty name quoted in the reason, and copying protocol into
    // push_protocol trips the rule that the two must differ.
    check_cases<id::Behaviour>(
        base, "Invalid identify config",
        {
            C{"", [](id::Config&) {}},
            C{"invalid protocol name \"ipfs/id\": must begin with \"/\"",
              [](id::Config& c) { c.protocol = "ipfs/id"; }},
            C{"invalid protocol name \"\": must begin with \"/\"", [](id::Config& c) { c.push_protocol.clear(); }},
            C{"the request and push protocols must differ", [](id::Config& c) { c.push_protocol = c.protocol; }},
            C{"the request interval must not be zero", [](id::Config& c) { c.interval = {}; }},
            C{"the stream timeout must not be zero", [](id::Config& c) { c.stream_timeout = {}; }},
            C{"the maximum message size must not be zero", [](id::Config& c) { c.max_message_size = 0; }},
            C{"the address cache must hold at least one peer and one address", [](id::Config& c) { c.cache_size = 0; }},
        });
}

TEST(EngineCreate, RequestResponseRefusesUnusableSettings) {
    namespace rr = p2p::request_response;
    using Config = rr::Config<vorn_test::TextCodec>;
    using C = Case<Config>;
    // Two distinct names with different support; the duplicate row renames the second entry to
    // "/test/rr/1", so the reason names the first one.
    const Config base{
        .protocols = {{"/test/rr/1", rr::ProtocolSupport::full}, {"/test/rr/0", rr::ProtocolSupport::inbound}}};
    // Zeroing a single stream limit or a single cache bound is enough to be refused with the
    // shared reason for that group.
    check_cases<rr::Behaviour<vorn_test::TextCodec>>(
        base, "Invalid request-response config",
        {
            C{"", [](Config&) {}},
            C{"the protocol list must not be empty", [](Config& c) { c.protocols.clear(); }},
            C{"invalid protocol name \"rr\": must begin with \"/\"", [](Config& c) { c.protocols[1].name = "rr"; }},
            C{"protocol \"/test/rr/1\" is listed twice", [](Config& c) { c.protocols[1].name = "/test/rr/1"; }},
            C{"the request timeout must not be zero", [](Config& c) { c.request_timeout = {}; }},
            C{"the stream limits must not be zero", [](Config& c) { c.max_concurrent_outbound_streams = 0; }},
            C{"the address cache must hold at least one peer and one address",
              [](Config& c) { c.max_addresses_per_peer = 0; }},
        });
}

TEST(EngineCreate, MdnsRefusesUnusableSettings) {
    namespace mdns = p2p::mdns;
    using C = Case<mdns::Config>;
    // Only the local peer is supplied; resetting it is the "missing" row, and every other row
    // keeps it set.
    const mdns::Config base{.local_peer = p2p::PeerId::random()};
    // Zeroing one member of a group, such as max_ttl or first_query_gap, yields that group's
    // shared reason.
    check_cases<mdns::Behaviour>(
        base, "Invalid mDNS config",
        {
            C{"", [](mdns::Config&) {}},
            C{"the local peer id is missing", [](mdns::Config& c) { c.local_peer.reset(); }},
            C{"the service name must not be empty", [](mdns::Config& c) { c.service_name.clear(); }},
            C{"the TTLs must not be zero", [](mdns::Config& c) { c.max_ttl = {}; }},
            C{"the query intervals must not be zero", [](mdns::Config& c) { c.first_query_gap = {}; }},
            C{"invalid multicast address 192.168.1.1", [](mdns::Config& c) { c.multicast_address = "192.168.1.1"; }},
            C{"the size bounds must not be zero", [](mdns::Config& c) { c.max_discovered = 0; }},
        });
}

}  // namespace
