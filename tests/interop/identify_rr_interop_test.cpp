// Identify and request-response against js-libp2p (@libp2p/identify, a CBOR
// request-response handler in identify_rr_peer.mjs), both directions.
#include <gtest/gtest.h>

#include <algorithm>

#include "core/network/dm_codec.hpp"
#include "p2p/protocols/identify/behaviour.hpp"
#include "p2p/protocols/request_response/behaviour.hpp"
#include "tests/support/js_peer.hpp"
#include "tests/support/swarm_harness.hpp"

namespace {

namespace id = p2p::identify;
namespace rr = p2p::request_response;
namespace ev = p2p::swarm::event;
using IdHarness = vorn_test::SwarmHarness<id::Behaviour>;
using DmBehaviour = rr::Behaviour<vorn::DmCodec>;
using DmHarness = vorn_test::SwarmHarness<DmBehaviour>;
using DmMessage = rr::Message<vorn::DmRequest, vorn::DmResponse>;

// The js peer registers its request-response handler under this protocol, and identify advertises
// it to our side.
constexpr const char* kProtocol = "/test/cbor-rr/1.0.0";

std::optional<vorn_test::JsPeer> start_js() {
    auto js = vorn_test::JsPeer::start("identify_rr_peer.mjs");
    if (!js) ADD_FAILURE() << "could not start the js-libp2p peer (node and tests/interop/node_modules needed)";
    return js;
}

// Builds an identify-only swarm whose protocol_version is the one check_both_sides expects js to
// read.
std::unique_ptr<IdHarness> make_identify_node() {
    auto keypair = p2p::Ed25519Keypair::generate();
    id::Config config{.local_public_key = keypair.public_key(), .protocol_version = "/test/id/1.0.0"};
    // create's result is dereferenced without a check, so the config must be accepted.
    return std::make_unique<IdHarness>(keypair, std::make_unique<id::Behaviour>(*id::Behaviour::create(config)),
                                       vorn_test::test_swarm_config());
}

// Waits for an identify Received event from the given peer and moves it out of the swarm event. It
// returns std::nullopt on timeout.
std::optional<id::Received> received_from(IdHarness& h, const std::string& peer) {
    auto e = h.wait_for([&](const IdHarness::Event& e) {
        auto* b = std::get_if<ev::Behaviour<id::Event>>(&e);
        auto* r = b ? std::get_if<id::Received>(&b->event) : nullptr;
        return r && r->peer.to_string() == peer;
    });
    if (!e) return std::nullopt;
    return std::get<id::Received>(std::move(std::get<ev::Behaviour<id::Event>>(*e).event));
}

// Reports whether a JSON array holds an element equal to the given text.
bool contains(const nlohmann::json& list, const std::string& text) {
    return std::any_of(list.begin(), list.end(), [&](const nlohmann::json& j) { return j == text; });
}

// Drops the trailing /p2p component when the address has one, so addresses compare equal whether
// or not they carry the peer id.
p2p::Multiaddr without_p2p(p2p::Multiaddr a) {
    if (a.peer_id()) a.pop();
    return a;
}

// What each side must have read of the other's identify message.
void check_both_sides(vorn_test::JsPeer& js, IdHarness& ours, const p2p::Multiaddr& our_addr) {
    // js emits an "identified" event for each peer it completes identify with. Only the one naming
    // our peer id is taken.
    auto at_js = js.wait_for(
        [&](const nlohmann::json& j) { return j.value("event", "") == "identified" && j["peer"] == ours.peer_id().to_string(); },
        std::chrono::seconds(10));
    ASSERT_TRUE(at_js);
    EXPECT_EQ((*at_js)["protocolVersion"], "/test/id/1.0.0");
    // This agent string is the one our identify implementation is expected to send.
    EXPECT_EQ((*at_js)["agentVersion"], "libp2p-cpp20/0.1.1");
    EXPECT_TRUE(contains((*at_js)["protocols"], "/ipfs/id/1.0.0"));
    EXPECT_TRUE(contains((*at_js)["protocols"], "/ipfs/id/push/1.0.0"));
    // js may list our listen address with or without the /p2p suffix, so either form is accepted.
    EXPECT_TRUE(contains((*at_js)["listenAddrs"], without_p2p(our_addr).to_string()) ||
                contains((*at_js)["listenAddrs"], our_addr.to_string()))
        << at_js->dump();
    EXPECT_TRUE((*at_js)["observedAddr"].is_string());

    auto at_ours = received_from(ours, js.peer_id);
    ASSERT_TRUE(at_ours);
    EXPECT_EQ(at_ours->info.protocol_version, "ipfs/0.1.0");
    // rfind with position 0 returning 0 means the agent string starts with "js-libp2p/".
    EXPECT_EQ(at_ours->info.agent_version.rfind("js-libp2p/", 0), 0u) << at_ours->info.agent_version;
    // The js peer advertises the request-response protocol in its identify message, so it must
    // appear in our received protocol list.
    EXPECT_NE(std::find(at_ours->info.protocols.begin(), at_ours->info.protocols.end(), kProtocol),
              at_ours->info.protocols.end());
    // Our Received info is compared against js's first listen address without its /p2p part.
    auto js_addr = without_p2p(*p2p::Multiaddr::from_string(js.addrs.at(0)));
    EXPECT_NE(std::find(at_ours->info.listen_addrs.begin(), at_ours->info.listen_addrs.end(), js_addr),
              at_ours->info.listen_addrs.end());
    // On loopback the address js observed for us must start with 127.0.0.1.
    EXPECT_EQ(at_ours->info.observed_addr.components().at(0), p2p::Component::ip4({127, 0, 0, 1}));
}

TEST(IdentifyInterop, JsDialsUsAndBothSidesReadTheFields) {
    auto js = start_js();
    ASSERT_TRUE(js);
    auto ours = make_identify_node();
    auto addr = ours->listen();
    auto dialled = js->call({{"cmd", "dial"}, {"addr", addr.to_string()}});
    // The reply is dumped into the failure message when present.
    ASSERT_TRUE(dialled && (*dialled)["ok"] == true) << (dialled ? dialled->dump() : "no reply");
    check_both_sides(*js, *ours, addr);
}

TEST(IdentifyInterop, WeDialJsAndBothSidesReadTheFields) {
    auto js = start_js();
    ASSERT_TRUE(js);
    auto ours = make_identify_node();
    auto addr = ours->listen();
    auto target = *p2p::Multiaddr::from_string(js->addrs.at(0));
    // The dial's result is only checked for success here. The connection and identify exchange are
    // awaited inside check_both_sides.
    ASSERT_TRUE(ours->with_swarm([&](IdHarness::Swarm& s) { return s.dial(p2p::swarm::DialOpts::to_address(target)); }));
    check_both_sides(*js, *ours, addr);
}

std::unique_ptr<DmHarness> make_dm_node() {
    // Registers the test protocol with ProtocolSupport::full, the setting used by both
    // request-response tests.
    rr::Config<vorn::DmCodec> config{.protocols = {{kProtocol, rr::ProtocolSupport::full}}};
    return std::make_unique<DmHarness>(std::make_unique<DmBehaviour>(*DmBehaviour::create(config)),
                                       vorn_test::test_swarm_config());
}

TEST(RequestResponseInterop, OurRequestIsAnsweredByJs) {
    auto js = start_js();
    ASSERT_TRUE(js);
    auto ours = make_dm_node();
    ours->listen();
    auto js_peer = *p2p::PeerId::from_base58(js->peer_id);
    auto js_addr = without_p2p(*p2p::Multiaddr::from_string(js->addrs.at(0)));
    // The fields line up with the JSON checks below: from "me", payload bytes, timestamp and
    // msg_type "dm". The fourth field is left empty.
    vorn::DmRequest request{"me", {1, 2, 0x30}, 1'700'000'000'123, {}, "dm"};
    auto sent_id = ours->with_swarm([&](DmHarness::Swarm& s) {
        // The node has no connection to js yet, so it is given js's address before the request,
        // which lets the behaviour dial js.
        s.behaviour().add_address(js_peer, js_addr);
        return s.behaviour().send_request(js_peer, request);
    });

    auto at_js = js->wait_for([](const nlohmann::json& j) { return j.value("event", "") == "rr_request"; },
                              std::chrono::seconds(10));
    ASSERT_TRUE(at_js);
    EXPECT_EQ((*at_js)["request"]["from"], "me");
    EXPECT_EQ((*at_js)["request"]["payload"], nlohmann::json::array({1, 2, 0x30}));
    EXPECT_EQ((*at_js)["request"]["timestamp"], 1'700'000'000'123);
    EXPECT_EQ((*at_js)["request"]["msg_type"], "dm");

    // ResponseSent and InboundFailure events are skipped. The wait stops at the first other
    // behaviour event, which is either the Message carrying js's response or an OutboundFailure.
    auto e = ours->wait_for([](const DmHarness::Event& e) {
        auto* b = std::get_if<ev::Behaviour<DmBehaviour::Event>>(&e);
        return b && !std::holds_alternative<rr::ResponseSent>(b->event) &&
               !std::holds_alternative<rr::InboundFailure>(b->event);
    });
    ASSERT_TRUE(e);
    auto& event = std::get<ev::Behaviour<DmBehaviour::Event>>(*e).event;
    // On an OutboundFailure the error's description is printed to show why the request failed.
    ASSERT_TRUE(std::holds_alternative<DmMessage>(event))
        << (std::holds_alternative<rr::OutboundFailure>(event) ? std::get<rr::OutboundFailure>(event).error.describe() : "");
    // Alternative 1 of the message variant is the response side, holding the request id and the
    // decoded DmResponse.
    auto& response = std::get<1>(std::get<DmMessage>(event).message);
    EXPECT_EQ(response.id, sent_id);
    // The payload js returns is the request's bytes reversed: {1, 2, 0x30} comes back as {0x30, 2,
    // 1}.
    EXPECT_EQ(response.response, (vorn::DmResponse{true, {0x30, 2, 1}, "text/plain", 200}));
}

TEST(RequestResponseInterop, JsRequestIsAnsweredByUs) {
    auto js = start_js();
    ASSERT_TRUE(js);
    auto ours = make_dm_node();
    auto addr = ours->listen();
    // The negative timestamp exercises signed integer encoding between the two codecs.
    js->call({{"cmd", "rr_request"}, {"addr", addr.to_string()}, {"payload", {5, 6, 200}}, {"timestamp", -7}},
             std::chrono::milliseconds(0));  // the reply is awaited below, after we answer

    auto e = ours->wait_for([](const DmHarness::Event& e) {
        auto* b = std::get_if<ev::Behaviour<DmBehaviour::Event>>(&e);
        return b && std::holds_alternative<DmMessage>(b->event);
    });
    ASSERT_TRUE(e);
    auto& message = std::get<DmMessage>(std::get<ev::Behaviour<DmBehaviour::Event>>(*e).event);
    EXPECT_EQ(message.peer.to_string(), js->peer_id);
    auto& request = std::get<0>(message.message);
    // The request's from field is expected to hold js's own peer id.
    EXPECT_EQ(request.request, (vorn::DmRequest{js->peer_id, {5, 6, 200}, -7, {}, "dm"}));
    EXPECT_FALSE(std::move(request.channel).send(vorn::DmResponse{true, {7}, "x", 201}));

    // js reports the outcome of its request as a line carrying either a response or an error.
    // Either one ends the wait, and the ok check that follows tells them apart.
    auto reply = js->wait_for([](const nlohmann::json& j) { return j.contains("response") || j.contains("error"); },
                              std::chrono::seconds(10));
    ASSERT_TRUE(reply);
    ASSERT_EQ((*reply)["ok"], true) << reply->dump();
    // Each field of the response sent above must reach js with the same value.
    EXPECT_EQ((*reply)["response"]["accepted"], true);
    EXPECT_EQ((*reply)["response"]["payload"], nlohmann::json::array({7}));
    EXPECT_EQ((*reply)["response"]["content_type"], "x");
    EXPECT_EQ((*reply)["response"]["status"], 201);
}

}  // namespace
