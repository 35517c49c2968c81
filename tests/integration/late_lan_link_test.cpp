// A node started on a host whose only interface is loopback, given its LAN link
// a few seconds later (the laptop that joins a network after start-up): it
// listens at its new address, and a js-libp2p peer on the LAN finds it there by
// mDNS and has a direct request answered over that address.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <thread>

#include "tests/integration/mdns_support/linked_namespaces.hpp"
#include "tests/integration/node_support/node_net.hpp"
#include "tests/integration/scenario_support/bridged_namespaces.hpp"
#include "tests/support/js_peer.hpp"

namespace vorn::test {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
using p2p::log::Level;

// Every wait of a step; generous for sanitizer builds on a busy machine.
constexpr auto kStepLimit = 30s;
// How long the node runs on loopback alone before its link comes up.
constexpr auto kTimeWithoutLink = 3s;
constexpr int kNodeHost = 0;
constexpr int kJsHost = 1;
// The CBOR response of an accepted direct message.
constexpr const char* kAcceptedHex =
    "a4686163636570746564f5677061796c6f6164806c636f6e74656e745f74797065606673746174757318c8";

bool names_address(const json& discovered, const std::string& prefix) {
    const auto& addrs = discovered["addrs"];
    return std::any_of(addrs.begin(), addrs.end(),
                       [&](const json& a) { return a.get<std::string>().rfind(prefix, 0) == 0; });
}

TEST(LateLanLink, APeerOnTheLanFindsTheNodeAtItsNewAddressAndReachesItThere) {
    auto lan = BridgedNamespaces::create("vorn-late-" + std::to_string(getpid()), 2, {kNodeHost});
    if (!lan) GTEST_SKIP() << "network namespaces joined by a bridge cannot be made here (needs root and `ip`)";
    auto net = NodeNet::inside(lan->host(kNodeHost));
    ASSERT_TRUE(net) << "could not run a node in " << lan->host(kNodeHost);
    std::optional<vorn_test::JsPeer> js;
    run_inside(lan->host(kJsHost), [&] {
        auto peer = vorn_test::JsPeer::start("vorn_peer.mjs", {{"listen", json::array({"/ip4/0.0.0.0/tcp/0"})},
                                                               {"mdns", true}});
        if (peer) js.emplace(std::move(*peer));
    });
    if (!js) GTEST_SKIP() << "could not start vorn_peer.mjs (node and tests/interop/node_modules needed)";

    // The node starts as the program's does, on 0.0.0.0 with loopback only.
    auto& node = net->start();
    const std::string port = std::to_string(node.port);
    const std::string id = node.peer.to_base58();
    std::this_thread::sleep_for(kTimeWithoutLink);
    ASSERT_TRUE(lan->link(kNodeHost));
    const std::string lan_address = "/ip4/" + BridgedNamespaces::address(kNodeHost) + "/tcp/" + port;

    auto found = js->wait_for(
        [&](const json& j) { return j.value("event", "") == "discovered" && j["peer"] == id && names_address(j, lan_address); },
        kStepLimit);
    ASSERT_TRUE(found) << "the js peer never discovered " << id << " at " << lan_address;
    EXPECT_TRUE(net->wait_for([&] { return count_logs(Level::Info, "Listening on " + lan_address) == 1; }, kStepLimit))
        << "the node never logged its new listen address " << lan_address;

    // The node's loopback is not reachable from the js peer's host: the request
    // can only travel over the LAN address.
    const std::string text = "hello over the late link";
    auto reply = js->call({{"cmd", "send"}, {"addr", lan_address + "/p2p/" + id}, {"msg_type", "dm"}, {"text", text}},
                          kStepLimit);
    ASSERT_TRUE(reply && (*reply)["ok"] == true) << (reply ? reply->dump() : "no reply");
    EXPECT_EQ((*reply)["response_hex"], kAcceptedHex);
    EXPECT_TRUE(net->wait_for([&] {
        const auto messages = node.all<DirectMessage>();
        return std::any_of(messages.begin(), messages.end(), [&](const DirectMessage* m) {
            return m->peer.to_base58() == js->peer_id &&
                   std::string(m->request.payload.begin(), m->request.payload.end()) == text;
        });
    }, kStepLimit));
}

}  // namespace
}  // namespace vorn::test
