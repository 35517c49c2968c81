// The rules of the gossipsub settings, each at its edge: the last value that
// passes and the first that fails, and that the behaviour refuses what fails.
#include "p2p/protocols/gossipsub/config.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "p2p/protocols/gossipsub/behaviour.hpp"
#include "p2p/protocols/gossipsub/rpc_codec.hpp"
#include "tests/support/gossip_small_mesh.hpp"

namespace {

using namespace p2p::gossipsub;

// Each row changes a default Config and expects validate_config and Behaviour::create to agree:
// both accept, or both refuse with the same text.
TEST(GossipsubConfig, ValidationRulesTable) {
    struct Case {
        const char* name;
        std::function<void(Config&)> change;
        // nullptr means both calls must succeed; otherwise both must describe their error as
        // exactly this text.
        const char* error;  // nullptr: valid
    };
    const Case cases[] = {
        {"defaults", [](Config&) {}, nullptr},
        {"transmit size 100", [](Config& c) { c.max_transmit_size = 100; }, nullptr},
        {"transmit size 99", [](Config& c) { c.max_transmit_size = 99; },
         "The maximum transmit size must be at least 100 bytes"},
        {"history length equal to history gossip", [](Config& c) { c.history_length = c.history_gossip = 3; },
         nullptr},
        {"history length below history gossip",
         [](Config& c) {
             // A history length of 2 below a history gossip of 3 is the first failing value; the
             // equal row just above is the last that passes.
             c.history_length = 2;
             c.history_gossip = 3;
         },
         "The history length must not be shorter than the history gossip"},
        {"D_out above D_low", [](Config& c) { c.d_out = c.d_low + 1; },
         "The mesh degrees must satisfy D_out <= D_low <= D <= D_high"},
        {"D_low above D", [](Config& c) { c.d_low = c.d + 1; },
         "The mesh degrees must satisfy D_out <= D_low <= D <= D_high"},
        {"D above D_high", [](Config& c) { c.d = c.d_high + 1; },
         "The mesh degrees must satisfy D_out <= D_low <= D <= D_high"},
        {"all degrees equal",
         [](Config& c) {
             // With 2 <= 4 = 4 = 4 the degree chain holds at its edge, and d_out 2 is also within
             // half of d 4.
             c.d_out = 2;
             c.d_low = c.d = c.d_high = 4;
         },
         nullptr},
        {"D_out exactly half of D",
         [](Config& c) {
             // d_out 2 is exactly 4 / 2, the last value the half rule lets through.
             c.d = 4;
             c.d_low = 2;
             c.d_out = 2;
         },
         nullptr},
        {"D_out over half of D",
         [](Config& c) {
             // d_low 2 keeps the degree chain valid, so the refusal can come only from d_out 2
             // exceeding half of d 3.
             c.d = 3;
             c.d_low = 2;
             c.d_out = 2;
         },
         "D_out must be at most half of D"},
        {"unsubscribe backoff zero", [](Config& c) { c.unsubscribe_backoff = std::chrono::milliseconds(0); },
         "The unsubscribe backoff must not be zero"},
        {"no protocols", [](Config& c) { c.protocols.clear(); }, "The protocol list must not be empty"},
        {"protocol without slash", [](Config& c) { c.protocols = {"meshsub/1.1.0"}; },
         "Invalid protocol name \"meshsub/1.1.0\": must begin with \"/\""},
        {"protocol of a slash only", [](Config& c) { c.protocols = {"/meshsub/1.1.0", "/"}; },
         "Invalid protocol name \"/\": must begin with \"/\""},
        {"protocol of two characters", [](Config& c) { c.protocols = {"/m"}; }, nullptr},
        {"heartbeat interval zero", [](Config& c) { c.heartbeat_interval = std::chrono::milliseconds(0); },
         "The heartbeat interval must not be zero"},
        {"send queue of exactly two largest frames",
         [](Config& c) { c.max_send_queue_bytes = 2 * rpc_size_limit(c.max_transmit_size); }, nullptr},
        {"send queue one byte short of two largest frames",
         [](Config& c) { c.max_send_queue_bytes = 2 * rpc_size_limit(c.max_transmit_size) - 1; },
         "The send queue must hold two frames of the maximum transmit size"},
        {"topic caps of zero: only our own topics are tracked",
         [](Config& c) { c.max_subscriptions_per_peer = c.max_tracked_topics = c.max_topic_length = 0; }, nullptr},
        // The first failing rule is the one reported.
        {"two rules broken",
         [](Config& c) {
             // Both the transmit-size and protocol-list rules are broken; the expected text shows
             // the transmit-size check is reported.
             c.max_transmit_size = 10;
             c.protocols.clear();
         },
         "The maximum transmit size must be at least 100 bytes"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Config config;
        c.change(config);
        auto valid = validate_config(config);
        // A signing key is set only after validate_config has run, so create is judged with a
        // signing identity and its refusal text must match validate_config's.
        config.authenticity = Signed{p2p::Ed25519Keypair::generate()};
        auto created = Behaviour::create(config);
        if (c.error == nullptr) {
            EXPECT_TRUE(valid.ok()) << valid.error().describe();
            EXPECT_TRUE(created.ok()) << created.error().describe();
        } else {
            ASSERT_FALSE(valid.ok());
            EXPECT_EQ(valid.error().describe(), c.error);
            ASSERT_FALSE(created.ok());
            EXPECT_EQ(created.error().describe(), c.error);
        }
    }
}

// The small mesh settings must pass validation alone; each row then pairs a validation mode with
// an authenticity, and created says whether create accepts that pair.
TEST(GossipsubConfig, ProgramsSmallMeshPassesAndAuthenticityMustMatchValidation) {
    struct Case {
        const char* name;
        ValidationMode mode;
        MessageAuthenticity authenticity;
        bool created;
    };
    auto key = p2p::Ed25519Keypair::generate();
    // Author rows use the peer id derived from the same key the Signed rows use.
    auto peer = p2p::PeerId::from_public_key(key.public_key());
    const Case cases[] = {
        {"signed, permissive", ValidationMode::permissive, Signed{key}, true},
        {"signed, strict", ValidationMode::strict, Signed{key}, true},
        {"author, strict", ValidationMode::strict, Author{peer}, false},
        {"anonymous, anonymous", ValidationMode::anonymous, Anonymous{}, true},
        {"signed, anonymous", ValidationMode::anonymous, Signed{key}, false},
        {"author, anonymous", ValidationMode::anonymous, Author{peer}, false},
        {"anonymous, none", ValidationMode::none, Anonymous{}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto config = vorn_test::small_mesh_config();
        // Validation is checked before mode and authenticity are changed, so whether the pair fits
        // is decided by create alone.
        EXPECT_TRUE(validate_config(config).ok());
        config.validation_mode = c.mode;
        config.authenticity = c.authenticity;
        EXPECT_EQ(Behaviour::create(config).ok(), c.created);
    }
}

}  // namespace
