// Direct messages on "/vorn/dm/1.0.0" against the js-libp2p peer of
// vorn_peer.mjs: its hand-written CBOR matches our encoder byte for byte, its
// requests get our accepted response, ours get its answer, and it fetches site
// files from a whole network node.
#include <gtest/gtest.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "core/identity.hpp"
#include "core/network/dm_codec.hpp"
#include "core/network/network_node.hpp"
#include "p2p/protocols/request_response/behaviour.hpp"
#include "p2p/runtime/task.hpp"
#include "tests/support/js_peer.hpp"
#include "tests/support/private_network.hpp"
#include "tests/support/swarm_harness.hpp"

namespace {

namespace rr = p2p::request_response;
namespace ev = p2p::swarm::event;
using DmBehaviour = rr::Behaviour<vorn::DmCodec>;
using DmHarness = vorn_test::SwarmHarness<DmBehaviour>;
using DmMessage = rr::Message<vorn::DmRequest, vorn::DmResponse>;

// The one protocol name on both sides; make_dm_node registers it and the js peer is sent requests
// and answers on it.
constexpr const char* kDmProtocol = "/vorn/dm/1.0.0";
// What a node answers to every delivered direct message.
const vorn::DmResponse kAccepted{true, {}, "", 200};

// Lowercase, two digits per byte, the form compared against the js peer's replies; {0x0a, 0xff}
// gives "0aff". `pair` holds two digits plus snprintf's terminator.
std::string to_hex(const std::vector<std::uint8_t>& bytes) {
    std::string out;
    char pair[3];
    for (auto b : bytes) {
        std::snprintf(pair, sizeof pair, "%02x", b);
        out += pair;
    }
    return out;
}

// A failed encode is only a nonfatal failure, so the hex of whatever was written still comes back
// and the comparison still runs.
std::string encoded(const vorn::DmRequest& r) {
    std::vector<std::uint8_t> out;
    EXPECT_TRUE(vorn::encode_dm_request(r, out));
    return to_hex(out);
}
std::string encoded(const vorn::DmResponse& r) {
    std::vector<std::uint8_t> out;
    EXPECT_TRUE(vorn::encode_dm_response(r, out));
    return to_hex(out);
}

// The failure to start is recorded here, so callers only test the optional: an ASSERT in most
// tests, a plain if in the network-node test so its teardown still runs.
std::optional<vorn_test::JsPeer> start_js() {
    auto js = vorn_test::JsPeer::start("vorn_peer.mjs");
    if (!js) ADD_FAILURE() << "could not start the js-libp2p peer (node and tests/interop/node_modules needed)";
    return js;
}

// Our node as the program configures its direct messages: one protocol, both ways.
std::unique_ptr<DmHarness> make_dm_node() {
    rr::Config<vorn::DmCodec> config{.protocols = {{kDmProtocol, rr::ProtocolSupport::full}}};
    // The created behaviour is moved into the harness, which gets the shared test swarm settings.
    return std::make_unique<DmHarness>(std::make_unique<DmBehaviour>(*DmBehaviour::create(config)),
                                       vorn_test::test_swarm_config());
}

// Narrows in two steps: the swarm's behaviour-event alternative, then DmMessage inside it. Any
// other event (connections, outbound failures) gives nullptr, which lets wait_for pass over them.
DmMessage* as_message(DmHarness::Event& e) {
    auto* b = std::get_if<ev::Behaviour<DmBehaviour::Event>>(&e);
    return b ? std::get_if<DmMessage>(&b->event) : nullptr;
}

// For each case the js peer encodes the same request and response from JSON, and both hex strings
// must equal our encoder's output.
TEST(VornDmInterop, JsEncodesRecordsExactlyAsWeDo) {
    auto js = start_js();
    ASSERT_TRUE(js);
    struct Case {
        vorn::DmRequest request;
        vorn::DmResponse response;
    };
    // Head widths at every boundary, negative timestamps, bytes on both sides of 24, non-ASCII text.
    const std::vector<Case> cases = {
        {{"abc", {'h', 'i'}, 1'700'000'000, {}, "dm"}, kAccepted},
        {{"", {}, 0, {}, ""}, {false, {}, "", 0}},
        {{"x", {0, 23, 24, 255}, -1, {1, 2, 200}, "content_request"}, {false, {'4', '0', '3'}, "text/plain", 403}},
        {{"\xc3\xa9t\xc3\xa9", std::vector<std::uint8_t>(300, 7), -25, {}, "dm"}, {true, {9}, "text/html", 404}},
        {{std::string(24, 'f'), {}, 4'294'967'296LL, {}, "dm"}, {true, {}, std::string(256, 'c'), 65535}},
        {{"n", {}, -4'294'967'297LL, {}, "dm"}, {true, {}, "", 23}},
        {{"m", {}, 255, {}, "dm"}, {true, {}, "", 24}},
        {{"m", {}, 65'536, {}, "dm"}, {true, {}, "", 256}},
    };
    for (const auto& c : cases) {
        // Our request's hex names the case in any failure below.
        SCOPED_TRACE(encoded(c.request));
        // nlohmann turns the byte vectors into arrays of numbers and the 64-bit timestamp into a
        // JSON integer, so the js side gets the values themselves, not text.
        nlohmann::json request = {{"from", c.request.from},
                                  {"payload", c.request.payload},
                                  {"timestamp", c.request.timestamp},
                                  {"signature", c.request.signature},
                                  {"msg_type", c.request.msg_type}};
        nlohmann::json response = {{"accepted", c.response.accepted},
                                   {"payload", c.response.payload},
                                   {"content_type", c.response.content_type},
                                   {"status", c.response.status}};
        auto reply = js->call({{"cmd", "encode"}, {"request", request}, {"response", response}});
        // A missing reply or ok false stops this case before the hex is compared, and the reply is
        // printed.
        ASSERT_TRUE(reply && (*reply)["ok"] == true) << (reply ? reply->dump() : "no reply");
        EXPECT_EQ((*reply)["request"], encoded(c.request));
        EXPECT_EQ((*reply)["response"], encoded(c.response));
    }
}

// Our node only listens; the js peer dials it once for each message type and waits for our answer.
TEST(VornDmInterop, JsRequestsGetOurAcceptedResponse) {
    auto js = start_js();
    ASSERT_TRUE(js);
    auto ours = make_dm_node();
    auto addr = ours->listen();
    struct Case {
        const char* msg_type;
        const char* text;
    };
    // One case carries non-ASCII bytes in its payload text; the other sends a path as a content
    // request.
    for (const Case c : {Case{"dm", "hello from js \xe2\x9c\x93"}, Case{"content_request", "/docs/page.html"}}) {
        SCOPED_TRACE(c.msg_type);
        // The reply comes only after we answer, so it is awaited further down.
        js->call({{"cmd", "send"}, {"addr", addr.to_string()}, {"msg_type", c.msg_type}, {"text", c.text}},
                 std::chrono::milliseconds(0));
        // Other swarm events, such as the new connection, are passed over until a direct message
        // arrives.
        auto e = ours->wait_for([](DmHarness::Event& e) { return as_message(e) != nullptr; });
        ASSERT_TRUE(e);
        auto* message = as_message(*e);
        // Both the connection's peer and the request's own `from` field must be the js peer's id.
        EXPECT_EQ(message->peer.to_string(), js->peer_id);
        // Alternative 0 is an inbound request with its reply channel; alternative 1, used in the
        // next test, is a response to our request.
        auto* inbound = std::get_if<0>(&message->message);
        ASSERT_TRUE(inbound);
        EXPECT_EQ(inbound->request.from, js->peer_id);
        EXPECT_EQ(inbound->request.msg_type, c.msg_type);
        EXPECT_EQ(std::string(inbound->request.payload.begin(), inbound->request.payload.end()), c.text);
        // The js side sets the timestamp itself, so only a lower bound is checked.
        EXPECT_GT(inbound->request.timestamp, 1'600'000'000);
        EXPECT_TRUE(inbound->request.signature.empty());
        // The channel is consumed by the move; sending kAccepted on it is what completes the js
        // peer's pending send.
        EXPECT_FALSE(std::move(inbound->channel).send(kAccepted));

        // The answer to the earlier send command is told apart from event lines by having an id
        // and no event key.
        auto reply = js->wait_for([](const nlohmann::json& j) { return j.contains("id") && !j.contains("event"); },
                                  std::chrono::seconds(10));
        ASSERT_TRUE(reply);
        ASSERT_EQ((*reply)["ok"], true) << reply->dump();
        // The exact bytes that crossed the wire: the 43-byte accepted response.
        EXPECT_EQ((*reply)["response_hex"],
                  "a4686163636570746564f5677061796c6f6164806c636f6e74656e745f74797065606673746174757318c8");
        // Checks the length separately: 43 bytes are 86 hex digits.
        EXPECT_EQ((*reply)["response_hex"].get<std::string>().size(), 2u * 43);
        EXPECT_EQ((*reply)["accepted"], true);
        EXPECT_EQ((*reply)["status"], 200);
        EXPECT_EQ((*reply)["content_type"], "");
        EXPECT_EQ((*reply)["body_length"], 0);
    }
}

// The other direction: our node sends, the js peer reports the request as an event and answers,
// and our node must see kAccepted under the id it got from send_request.
TEST(VornDmInterop, OurRequestIsReportedAndAcceptedByJs) {
    auto js = start_js();
    ASSERT_TRUE(js);
    auto ours = make_dm_node();
    ours->listen();
    auto js_peer = *p2p::PeerId::from_base58(js->peer_id);
    // The js peer's first listen address ends in its peer id; after the pop, the address and the
    // id are given to add_address separately.
    auto js_addr = *p2p::Multiaddr::from_string(js->addrs.at(0));
    js_addr.pop();  // the /p2p part
    // The payload is a JSON room message that the js peer must hand back unchanged as text.
    const std::string room = R"({"room":"global","sender":"me","sender_name":null,"text":"hi","type":"room_msg"})";
    vorn::DmRequest request{ours->peer_id().to_base58(), {room.begin(), room.end()}, 1'700'000'123, {}, "dm"};
    auto sent_id = ours->with_swarm([&](DmHarness::Swarm& s) {
        // The address goes in before the request, so the behaviour knows where to dial the js
        // peer; the returned id is matched against the response below.
        s.behaviour().add_address(js_peer, js_addr);
        return s.behaviour().send_request(js_peer, request);
    });

    auto at_js = js->wait_for([](const nlohmann::json& j) { return j.value("event", "") == "dm_request"; },
                              std::chrono::seconds(10));
    ASSERT_TRUE(at_js);
    EXPECT_EQ((*at_js)["peer"], ours->peer_id().to_base58());
    EXPECT_EQ((*at_js)["from"], ours->peer_id().to_base58());
    EXPECT_EQ((*at_js)["msg_type"], "dm");
    EXPECT_EQ((*at_js)["timestamp"], 1'700'000'123);
    EXPECT_EQ((*at_js)["payload_text"], room);

    // An OutboundFailure also ends the wait, so a failed send shows its error at once instead of a
    // time-out.
    auto e = ours->wait_for([](DmHarness::Event& e) {
        auto* b = std::get_if<ev::Behaviour<DmBehaviour::Event>>(&e);
        return b && (std::holds_alternative<DmMessage>(b->event) || std::holds_alternative<rr::OutboundFailure>(b->event));
    });
    ASSERT_TRUE(e);
    auto& event = std::get<ev::Behaviour<DmBehaviour::Event>>(*e).event;
    ASSERT_TRUE(std::holds_alternative<DmMessage>(event)) << std::get<rr::OutboundFailure>(event).error.describe();
    auto* response = std::get_if<1>(&std::get<DmMessage>(event).message);
    ASSERT_TRUE(response);
    EXPECT_EQ(response->id, sent_id);
    EXPECT_EQ(response->response, kAccepted);
}

// True once the js peer has a connection with `peer` (polled, bounded).
bool connected(vorn_test::JsPeer& js, const std::string& peer) {
    // At most 100 polls 100 ms apart, about ten seconds plus the time the calls take.
    for (int attempt = 0; attempt < 100; ++attempt) {
        auto reply = js.call({{"cmd", "connections"}});
        if (reply && reply->contains("peers")) {
            for (auto& p : (*reply)["peers"])
                if (p == peer) return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
}

// Content requests from the js peer to `node_id`, over the node's connection to it.
void fetch_site_files(vorn_test::JsPeer& js, const std::string& node_id) {
    // The Dial command is only queued, so the js peer first waits until it sees the node's
    // connection; the requests then go by peer id over it.
    ASSERT_TRUE(connected(js, node_id)) << "the node never dialled the js peer";
    struct Fetch {
        const char* path;
        int status;
        const char* content_type;
        const char* body;
    };
    // A file that exists is served whole; a directory path gets the 404 page; a name with ".."
    // gets 403 even though that file exists in the site folder. `accepted` must be true only for
    // status 200.
    for (const Fetch& f : {Fetch{"/docs/page.html", 200, "text/html", "<p>served whole</p>"},
                           Fetch{"docs/", 404, "text/html", "<h1>404 - Not Found</h1>"},
                           Fetch{"a..b.txt", 403, "text/plain", "403 Forbidden"}}) {
        SCOPED_TRACE(f.path);
        auto reply = js.call({{"cmd", "send"}, {"peer", node_id}, {"msg_type", "content_request"}, {"path", f.path}});
        ASSERT_TRUE(reply && (*reply)["ok"] == true) << (reply ? reply->dump() : "no reply");
        EXPECT_EQ((*reply)["accepted"], f.status == 200);
        EXPECT_EQ((*reply)["status"], f.status);
        EXPECT_EQ((*reply)["content_type"], f.content_type);
        EXPECT_EQ((*reply)["body"], f.body);
    }
}

TEST(VornDmInterop, JsFetchesSiteFilesFromANetworkNode) {
    // mkdtemp fills in the six X's and creates the folder, returning null on failure.
    char pattern[] = "/tmp/vorn-site-XXXXXX";
    const char* made = mkdtemp(pattern);
    ASSERT_TRUE(made);
    const std::filesystem::path dir = made;
    std::filesystem::create_directories(dir / "site" / "docs");
    // The site files are written and VORN_SITE_DIR is set before the node is created; both are
    // removed after the run, whether or not it ran.
    std::ofstream(dir / "site" / "docs" / "page.html") << "<p>served whole</p>";
    std::ofstream(dir / "site" / "a..b.txt") << "inside, but refused all the same";
    setenv("VORN_SITE_DIR", (dir / "site").c_str(), 1);

    // The node runs mDNS, so all of it stays inside a network of its own.
    const bool inside = vorn_test::run_in_private_network([&] {
        // The identity is kept under the temporary folder, so every run starts with a fresh one.
        auto identity = vorn::load_or_create_identity(dir / "data");
        ASSERT_TRUE(identity) << identity.error().describe();
        // The io_context outlives the channels: a channel end that goes wakes
        // what waits on it through the io_context.
        boost::asio::io_context io;
        auto work = boost::asio::make_work_guard(io);
        auto events = p2p::rt::channel<vorn::NodeEvent>(vorn::kNodeChannelCapacity);
        auto commands = p2p::rt::channel<vorn::NodeCommand>(vorn::kNodeChannelCapacity);
        // The node gets the event sender and the command receiver; the test keeps the command
        // sender to dial with. Port 0 leaves the node's listen port to the system.
        auto node = vorn::NetworkNode::create(io.get_executor(), *identity, 0, std::move(events.first),
                                              std::move(commands.second));
        ASSERT_TRUE(node) << node.error().describe();
        // The node's task runs detached on `io`, which two threads drive below.
        p2p::rt::spawn_detached(io, vorn::run_node_task(std::move(*node)), "vorn_test");
        std::vector<std::thread> threads;
        for (int i = 0; i < 2; ++i) threads.emplace_back([&io] { io.run(); });

        if (auto js = start_js()) {
            // The node's port is its own choice, so the node dials the js peer.
            vorn::NodeCommand dial = vorn::Dial{*p2p::Multiaddr::from_string(js->addrs.at(0))};
            // try_send does not wait; it fails only when the command channel is full.
            EXPECT_TRUE(commands.first.try_send(dial));
            fetch_site_files(*js, identity->peer_id.to_base58());
        }
        // Work guard released, run stopped, threads joined inside the lambda, so the node's task
        // has stopped running before `io` and the channels are destroyed.
        work.reset();
        io.stop();
        for (auto& t : threads) t.join();
    });
    unsetenv("VORN_SITE_DIR");
    std::filesystem::remove_all(dir);
    // The skip comes after cleanup, so the folder and the variable are removed in every case.
    if (!inside) GTEST_SKIP() << "no network namespace of its own for the node here (needs root)";
}

}  // namespace
