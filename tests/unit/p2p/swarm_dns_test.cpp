// Dialling names: one of our swarms dials another through /dns4 and /dnsaddr
// addresses answered by the test's own DNS server on 127.0.0.1.
#include <gtest/gtest.h>

#include <boost/asio/executor_work_guard.hpp>

#include "tests/support/stream_behaviour.hpp"
#include "tests/support/swarm_harness.hpp"
#include "tests/support/tiny_dns_server.hpp"

namespace {

namespace asio = boost::asio;
namespace ev = p2p::swarm::event;
namespace sw = p2p::swarm;
using Harness = vorn_test::SwarmHarness<vorn_test::StreamBehaviour>;
using Event = Harness::Event;
using p2p::Multiaddr;

Multiaddr ma(const std::string& text) { return *Multiaddr::from_string(text); }

// Builds a swarm harness whose behaviour offers only the echo protocol.
std::unique_ptr<Harness> make(sw::SwarmConfig config) {
    return std::make_unique<Harness>(
        std::make_unique<vorn_test::StreamBehaviour>(std::vector<std::string>{"/test/echo/1.0.0"}), std::move(config), 2);
}

// Predicate for wait_for that matches any event of type E.
template <class E>
auto is = [](const Event& e) { return std::holds_alternative<E>(e); };

class SwarmDnsTest : public testing::Test {
protected:
    // The target must be listening before the records are built, because they embed its port and
    // peer id. boot.test points to a /dns4 name, which needs a second lookup. mixed.test also
    // lists a random peer next to the target.
    void SetUp() override {
        target_ = make({});
        const auto listen = target_->listen();
        port_ = p2p::transport::tcp_endpoint(listen)->port();
        const std::string peer = target_->peer_id().to_base58();
        const std::string tcp = "/tcp/" + std::to_string(port_);

        server_.add("localhost.test", p2p::mdns::dns_type::a, p2p::mdns::RawData{{127, 0, 0, 1}});
        server_.add_dnsaddr("_dnsaddr.boot.test", {"/dns4/localhost.test" + tcp + "/p2p/" + peer});
        // Entries for another peer are dropped when the address names its peer.
        server_.add_dnsaddr("_dnsaddr.mixed.test",
                            {"/ip4/127.0.0.1" + tcp + "/p2p/" + p2p::PeerId::random().to_base58(),
                             "/ip4/127.0.0.1" + tcp + "/p2p/" + peer});
        server_.start();
        // resolver_io_ runs on its own thread, and work_ keeps run() from returning while no
        // lookup is pending.
        resolver_thread_ = std::thread([this] { resolver_io_.run(); });
    }

    // The order matters. The swarm goes first, then the work guard is dropped so run() can return
    // once it is idle. Without that reset, join would block.
    void TearDown() override {
        target_.reset();
        work_.reset();
        resolver_thread_.join();
    }

    // Returns a config whose resolver asks only the test server. If creating the resolver fails,
    // the test records a failure and gets a config with no resolver.
    sw::SwarmConfig with_resolver() {
        auto resolver = p2p::transport::DnsResolver::create_for_servers(resolver_io_.get_executor(), server_.address());
        EXPECT_TRUE(resolver) << resolver.error().describe();
        sw::SwarmConfig config;
        if (resolver) config.dns_resolver = std::move(*resolver);
        return config;
    }

    std::string peer() const { return target_->peer_id().to_base58(); }
    std::string tcp() const { return "/tcp/" + std::to_string(port_); }

    // The resolver's own run time outlives every swarm that holds it.
    asio::io_context resolver_io_;
    // This is declared after resolver_io_ because it is initialised from that context's executor.
    asio::executor_work_guard<asio::io_context::executor_type> work_{resolver_io_.get_executor()};
    std::thread resolver_thread_;
    vorn_test::TinyDnsServer server_;
    std::unique_ptr<Harness> target_;
    std::uint16_t port_ = 0;
};

TEST_F(SwarmDnsTest, NamesAreResolvedAndEachAddressFoundIsDialled) {
    struct Case {
        std::vector<std::string> addresses;
    };
    const std::vector<Case> cases = {
        {{"/dns4/localhost.test" + tcp() + "/p2p/" + peer()}},
        {{"/dns4/localhost.test" + tcp()}},
        {{"/dnsaddr/boot.test"}},
        {{"/dnsaddr/mixed.test/p2p/" + peer()}},
        // A name that does not resolve fails only its own address.
        {{"/dns4/nowhere.test" + tcp(), "/dns4/localhost.test" + tcp() + "/p2p/" + peer()}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.addresses.front());
        // Each case uses a new dialer, so no earlier connection can satisfy the wait.
        auto dialer = make(with_resolver());
        sw::DialOpts opts;
        for (const auto& a : c.addresses) opts.addresses.push_back(ma(a));
        opts.even_if_connected = true;
        auto dialed = dialer->with_swarm([&](Harness::Swarm& s) { return s.dial(opts); });
        ASSERT_TRUE(dialed) << dialed.error().describe();
        // Whichever event comes first decides the case, and an error fails it with the error's
        // description.
        auto up = dialer->wait_for([](const Event& e) {
            return is<ev::ConnectionEstablished>(e) || is<ev::OutgoingConnectionError>(e);
        });
        ASSERT_TRUE(up);
        if (auto* failed = std::get_if<ev::OutgoingConnectionError>(&*up)) FAIL() << failed->error.describe();
        const auto& established = std::get<ev::ConnectionEstablished>(*up);
        EXPECT_EQ(established.peer, target_->peer_id());
        EXPECT_EQ(p2p::transport::tcp_endpoint(established.endpoint.remote_address)->address().to_string(), "127.0.0.1");
    }
}

TEST_F(SwarmDnsTest, UnresolvableNamesAndMissingResolverAreDialErrors) {
    // With a resolver: the dial starts, and its failure names the address.
    for (const std::string& address : std::vector<std::string>{"/dns4/nowhere.test" + tcp(), "/dnsaddr/nowhere.test"}) {
        SCOPED_TRACE(address);
        auto dialer = make(with_resolver());
        // With a resolver, dial accepts the name right away, and the resolution failure arrives
        // later as an event whose text includes the address.
        ASSERT_TRUE(dialer->with_swarm([&](Harness::Swarm& s) { return s.dial(sw::DialOpts::to_address(ma(address))); }));
        auto failed = dialer->wait_for(is<ev::OutgoingConnectionError>);
        ASSERT_TRUE(failed);
        const auto text = std::get<ev::OutgoingConnectionError>(*failed).error.describe();
        EXPECT_NE(text.find("Failed to resolve " + address), std::string::npos) << text;
        // Zero wait: checks, without waiting any longer, that no connection came up.
        EXPECT_FALSE(dialer->wait_for(is<ev::ConnectionEstablished>, std::chrono::milliseconds(0)));
    }

    // Without one: a lone name is refused at once; among other addresses it
    // fails by itself and the others are still dialled.
    auto plain = make({});
    const auto name = ma("/dns4/localhost.test" + tcp());
    // Without a resolver, a dial whose only address is a name fails at once in dial itself.
    auto refused = plain->with_swarm([&](Harness::Swarm& s) { return s.dial(sw::DialOpts::to_address(name)); });
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().describe().find("no DNS resolver"), std::string::npos) << refused.error().describe();

    sw::DialOpts both;
    // The name fails on its own here, and the plain IPv4 address still connects.
    both.addresses = {name, ma("/ip4/127.0.0.1" + tcp())};
    both.even_if_connected = true;
    ASSERT_TRUE(plain->with_swarm([&](Harness::Swarm& s) { return s.dial(both); }));
    ASSERT_TRUE(plain->wait_for(is<ev::ConnectionEstablished>));
}

}  // namespace
