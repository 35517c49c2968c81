// mDNS discovery on a real link: two namespaces joined by a veth pair, so the
// multicast stays inside them. Two of our nodes find each other and expire one
// another by TTL; our node and a js-libp2p node find each other both ways.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <algorithm>
#include <chrono>

#include "p2p/protocols/mdns/behaviour.hpp"
#include "tests/support/swarm_harness.hpp"
#include "tests/integration/mdns_support/driven_node.hpp"
#include "tests/integration/mdns_support/js_line_peer.hpp"
#include "tests/integration/mdns_support/linked_namespaces.hpp"

namespace vorn::test {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using p2p::Multiaddr;
using p2p::PeerId;
using p2p::mdns::Behaviour;

// Parses a literal address and dereferences the result unchecked, so only well-formed text may be
// passed.
Multiaddr ma(const std::string& text) { return *Multiaddr::from_string(text); }

// Both nodes share the first namespace and differ only by port; B announces with a 2 s TTL, and
// once B is dropped A must see B's record run out.
TEST(MdnsDiscovery, TwoNodesFindEachOtherAndExpireByTtl) {
    // Creation fails when namespaces cannot be made, for example without root, and the test is
    // skipped rather than failed.
    auto link = LinkedNamespaces::create(test_tag());
    if (!link) GTEST_SKIP() << "network namespaces are not available (needs root and `ip netns`)";

    bool found_both = false, addresses_offered = false, expired = false, no_false_expiry = false;
    // The body runs on a thread inside the first namespace. It only sets flags, and they are
    // checked after the join, outside it.
    const bool joined = run_inside(link->first(), [&] {
        asio::io_context io;
        const std::string here = LinkedNamespaces::first_address;
        // make_node only tells mDNS about this address; nothing actually listens on the port.
        auto a = make_node("/ip4/" + here + "/tcp/4001");
        p2p::mdns::Config short_lived;
        short_lived.ttl = 2s;
        auto b = make_node("/ip4/" + here + "/tcp/4002", short_lived);
        // Returning here leaves every flag false, so the checks after the join fail.
        if (!a || !b) return;
        const auto a_addr = ma("/ip4/" + here + "/tcp/4001");
        const auto b_addr = ma("/ip4/" + here + "/tcp/4002");

        // Polls both nodes until each has recorded the other's id together with its exact address,
        // within the 10 s default limit.
        found_both = drive(io, {a.get(), b.get()},
                           [&] { return a->has_discovered(b->id, b_addr) && b->has_discovered(a->id, a_addr); });
        // Only the other node: a node never reports itself.
        for (const auto& [peer, address] : a->discovered) EXPECT_NE(peer, a->id);
        // Asks A's behaviour, as a dialer given no addresses of its own, which addresses it offers
        // for B; B's discovered address must be among them.
        auto offered = a->behaviour->handle_pending_outbound_connection(0, b->id, {}, p2p::swarm::Role::dialer);
        addresses_offered = offered && std::find(offered->begin(), offered->end(), b_addr) != offered->end();
        // Checked while B is still announcing, so an expiry reported before B went quiet counts as
        // a failure.
        no_false_expiry = !a->has_expired(b->id);

        // B goes quiet; its 2 s TTL runs out at A.
        const PeerId b_id = b->id;
        // Destroying B stops its announcements, and only A is driven from now on, so B's records
        // can only age out.
        b.reset();
        // The 2 s TTL runs out well within the 10 s limit.
        expired = drive(io, {a.get()}, [&] { return a->has_expired(b_id); });
        // Once the expiry is reported, the behaviour has no addresses left for B.
        EXPECT_TRUE(a->behaviour->discovered_addresses(b_id).empty());
    });
    // If the namespace could not be joined, the flags below mean nothing, so this stops the test
    // first.
    ASSERT_TRUE(joined);
    EXPECT_TRUE(found_both);
    EXPECT_TRUE(addresses_offered);
    EXPECT_TRUE(no_false_expiry);
    EXPECT_TRUE(expired);
}

// Two swarms whose only behaviour is mDNS: each learns the other's listen
// address, and a dial by peer id alone connects through what mDNS found.
TEST(MdnsDiscovery, SwarmsDialEachOtherByPeerIdFromWhatMdnsFound) {
    auto link = LinkedNamespaces::create(test_tag());
    if (!link) GTEST_SKIP() << "network namespaces are not available (needs root and `ip netns`)";
    using Harness = vorn_test::SwarmHarness<Behaviour>;
    using SwarmEvent = Harness::Event;

    bool discovered = false, connected = false;
    const bool joined = run_inside(link->first(), [&] {
        // Each harness gets a fresh key, and mDNS's local peer is derived from that key, so mDNS
        // announces the same id the swarm uses on its connections.
        auto make = [] {
            auto keypair = p2p::Ed25519Keypair::generate();
            auto behaviour = Behaviour::create({.local_peer = PeerId::from_public_key(keypair.public_key())});
            EXPECT_TRUE(behaviour);
            return std::make_unique<Harness>(keypair, std::make_unique<Behaviour>(std::move(*behaviour)));
        };
        auto a = make();
        auto b = make();
        // Port 0 lets the system pick a free port for each swarm.
        const auto listen = ma(std::string("/ip4/") + LinkedNamespaces::first_address + "/tcp/0");
        for (auto* h : {a.get(), b.get()}) {
            // An ASSERT here returns only from the lambda; the flags stay false and the checks
            // after the join fail.
            ASSERT_TRUE(h->with_swarm([&](Harness::Swarm& s) { return s.listen_on(listen); }));
        }
        const PeerId b_id = b->peer_id();
        // Matches only a behaviour event that is a Discovered batch containing B's id.
        auto found = a->wait_for([&](const SwarmEvent& e) {
            const auto* ev = std::get_if<p2p::swarm::event::Behaviour<p2p::mdns::Event>>(&e);
            const auto* d = ev ? std::get_if<p2p::mdns::Discovered>(&ev->event) : nullptr;
            return d && std::any_of(d->peers.begin(), d->peers.end(), [&](const auto& p) { return p.first == b_id; });
        });
        discovered = found.has_value();
        if (!discovered) return;
        // The dial names the peer id alone, so the address it uses can only come from what the
        // mDNS behaviour found.
        EXPECT_TRUE(a->with_swarm([&](Harness::Swarm& s) { return s.dial(p2p::swarm::DialOpts::to_peer(b_id)); }));
        // Success requires a ConnectionEstablished event that names B.
        connected = a->wait_for([&](const SwarmEvent& e) {
                         const auto* c = std::get_if<p2p::swarm::event::ConnectionEstablished>(&e);
                         return c && c->peer == b_id;
                     }).has_value();
    });
    ASSERT_TRUE(joined);
    EXPECT_TRUE(discovered);
    EXPECT_TRUE(connected);
}

TEST(MdnsDiscovery, FindsAndIsFoundByJsLibp2p) {
    auto link = LinkedNamespaces::create(test_tag());
    if (!link) GTEST_SKIP() << "network namespaces are not available (needs root and `ip netns`)";
    // The js peer runs in the second namespace. It listens on all interfaces with a system-chosen
    // port and gets its options as one JSON argument.
    auto js = JsLinePeer::start(link->second(), "mdns_peer.mjs",
                                {{"listen", {"/ip4/0.0.0.0/tcp/0"}}, {"interval", 1000}});
    if (!js) GTEST_SKIP() << "node or the js-libp2p packages (tests/interop/node_modules) are missing";

    std::string js_id;
    std::vector<std::string> js_addrs;
    bool we_found_js = false, js_found_us = false;
    std::string our_id;
    // The js side reports addresses that may carry more after this prefix, so they are compared
    // with starts_with.
    const std::string our_addr = std::string("/ip4/") + LinkedNamespaces::first_address + "/tcp/4001";
    const bool joined = run_inside(link->first(), [&] {
        asio::io_context io;
        auto node = make_node(our_addr);
        if (!node) return;
        // Stored in base58 because the js peer prints ids in that form.
        our_id = node->id.to_base58();
        // Drains the js output after every poll. A "ready" line gives the js id; a "discovered"
        // line naming our id sets js_found_us when any of its addresses starts with ours.
        auto read_js = [&] {
            for (auto& line : js->take_lines()) {
                const auto event = line.value("event", "");
                if (event == "ready") {
                    js_id = line.value("peer", "");
                } else if (event == "discovered" && line.value("peer", "") == our_id) {
                    for (auto& a : line["addrs"]) {
                        if (a.get<std::string>().starts_with(our_addr)) js_found_us = true;
                    }
                }
            }
        };
        // Compares by base58 text. In the drive below, this is only evaluated after the js id is
        // known, and we_found_js keeps its result; the 30 s bound also covers the js startup.
        auto ours_found = [&] {
            return std::any_of(node->discovered.begin(), node->discovered.end(),
                               [&](const auto& d) { return d.first.to_base58() == js_id; });
        };
        // The js node needs a while to start; this bound covers that too.
        drive(io, {node.get()}, [&] { return !js_id.empty() && (we_found_js = ours_found()) && js_found_us; },
              30s, read_js);
        // Addresses are copied out as text so they can be checked after the namespace thread ends.
        for (const auto& [peer, address] : node->discovered) {
            if (peer.to_base58() == js_id) js_addrs.push_back(address.to_string());
        }
    });
    ASSERT_TRUE(joined);
    // Without a js id, the two messages below would be misleading, so the test stops here.
    ASSERT_FALSE(js_id.empty()) << "the js peer did not start";
    EXPECT_TRUE(we_found_js) << "our node did not discover " << js_id;
    EXPECT_TRUE(js_found_us) << "the js node did not discover " << our_id;
    // The js address must lie on the second namespace's veth address, which shows that discovery
    // crossed the link.
    const std::string js_side = std::string("/ip4/") + LinkedNamespaces::second_address + "/tcp/";
    EXPECT_TRUE(std::any_of(js_addrs.begin(), js_addrs.end(), [&](const auto& a) { return a.starts_with(js_side); }));
}

}  // namespace
}  // namespace vorn::test
