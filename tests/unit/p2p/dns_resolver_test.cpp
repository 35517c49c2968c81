// Multiaddress resolution against a DNS server of our own on 127.0.0.1: host
// components become IP addresses with the rest kept, dnsaddr TXT records are
// followed within bounds, and other addresses pass through untouched.
#include "p2p/transport/dns_resolver.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <thread>

#include "p2p/protocols/mdns/dns_message.hpp"
#include "tests/support/tiny_dns_server.hpp"

namespace {

namespace asio = boost::asio;
using namespace p2p::mdns;
using p2p::Multiaddr;
using p2p::PeerId;
using p2p::transport::DnsConfig;
using p2p::transport::DnsResolver;

using vorn_test::TinyDnsServer;

// Dereferences without a check, so every text passed here must be a valid multiaddr.
Multiaddr ma(const std::string& text) { return *Multiaddr::from_string(text); }


// Each test gets a fresh TinyDnsServer loaded in SetUp, and each resolve call builds its own
// io_context and resolver, so no cache or lookup count carries over between calls.
class DnsResolverTest : public testing::Test {
protected:
    void SetUp() override {
        server_.add("host.test", dns_type::a, RawData{{10, 1, 1, 1}});
        server_.add("host.test", dns_type::a, RawData{{10, 1, 1, 2}});
        server_.add("host.test", dns_type::aaaa, RawData{std::vector<std::uint8_t>{0xfd, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}});
        server_.add("v4only.test", dns_type::a, RawData{{10, 2, 2, 2}});
        // boot.test mixes two direct entries for different peers and a nested dnsaddr for peer a.
        // It also gets a TXT without the dnsaddr= prefix and one whose IPv4 octet is 300. The
        // tests expect those two to be skipped without failing the whole lookup.
        server_.add_dnsaddr("_dnsaddr.boot.test",
                    {"/ip4/10.0.0.1/tcp/1/p2p/" + a_.to_base58(), "/ip4/10.0.0.2/tcp/2/p2p/" + b_.to_base58(),
                             "/dnsaddr/nested.test/p2p/" + a_.to_base58()});
        server_.add("_dnsaddr.boot.test", dns_type::txt, TxtData{{"not a dnsaddr entry"}});
        server_.add("_dnsaddr.boot.test", dns_type::txt, TxtData{{"dnsaddr=/ip4/300.0.0.1/tcp/1"}});
        // Following nested.test leads to a dns4 name, so resolving boot.test also needs an A
        // lookup of v4only.test.
        server_.add_dnsaddr("_dnsaddr.nested.test", {"/dns4/v4only.test/tcp/3/p2p/" + a_.to_base58()});
        // loop.test names itself, so only the depth limit can end its resolution.
        server_.add_dnsaddr("_dnsaddr.loop.test", {"/dnsaddr/loop.test"});
        // Strings of one record are joined before they are read.
        server_.add("_dnsaddr.split.test", dns_type::txt, TxtData{{"dnsaddr=/ip4/10.3.3.3", "/tcp/7"}});
        // Sixteen self-references make every level fan out, so with depth taken out of play, only
        // max_lookups can stop it.
        std::vector<std::string> wide(16, "/dnsaddr/wide.test");
        server_.add_dnsaddr("_dnsaddr.wide.test", wide);
        server_.start();
    }

    // Runs the io_context for at most 10 seconds. A resolver that cannot be created, or a
    // resolution still pending when run_for returns, becomes a failed Result. It is reported
    // through EXPECT, so the calling test carries on.
    p2p::Result<std::vector<Multiaddr>> resolve(const std::string& address, DnsConfig config = {}) {
        asio::io_context io;
        auto resolver = DnsResolver::create_for_servers(io.get_executor(), server_.address(), config);
        EXPECT_TRUE(resolver) << resolver.error().describe();
        if (!resolver) return p2p::fail("no resolver");
        std::optional<p2p::Result<std::vector<Multiaddr>>> result;
        auto run = [&]() -> asio::awaitable<void> { result.emplace(co_await resolver->resolve(ma(address))); };
        asio::co_spawn(io, run(), asio::detached);
        io.run_for(std::chrono::seconds(10));
        EXPECT_TRUE(result.has_value()) << "resolution of " << address << " did not finish";
        if (!result) return p2p::fail("did not finish");
        return std::move(*result);
    }

    // Sorted so the comparisons do not depend on the order the resolver returns; only the front()
    // check below relies on order.
    static std::vector<std::string> texts(const std::vector<Multiaddr>& v) {
        std::vector<std::string> out;
        for (const auto& a : v) out.push_back(a.to_string());
        std::sort(out.begin(), out.end());
        return out;
    }

    PeerId a_ = PeerId::random();
    PeerId b_ = PeerId::random();
    TinyDnsServer server_;
};

// dns4 uses only A records, dns6 only AAAA, and plain dns both; a name with only an A record gives
// just that under dns. An ip4 address passes through unchanged.
TEST_F(DnsResolverTest, HostComponentsBecomeAddressesWithTheRestKept) {
    const std::string id = "/p2p/" + a_.to_base58();
    const struct {
        std::string address;
        std::vector<std::string> expected;
    } cases[] = {
        {"/dns4/host.test/tcp/4001" + id, {"/ip4/10.1.1.1/tcp/4001" + id, "/ip4/10.1.1.2/tcp/4001" + id}},
        {"/dns6/host.test/tcp/4001", {"/ip6/fd00::1/tcp/4001"}},
        {"/dns/host.test/tcp/1", {"/ip4/10.1.1.1/tcp/1", "/ip4/10.1.1.2/tcp/1", "/ip6/fd00::1/tcp/1"}},
        {"/dns/v4only.test/tcp/1", {"/ip4/10.2.2.2/tcp/1"}},
        {"/ip4/127.0.0.1/tcp/5" + id, {"/ip4/127.0.0.1/tcp/5" + id}},
    };
    for (const auto& c : cases) {
        auto r = resolve(c.address);
        ASSERT_TRUE(r) << c.address << ": " << r.error().describe();
        EXPECT_EQ(texts(*r), c.expected) << c.address;
    }
    // Passing through a literal IP address must not send any question to the server.
    EXPECT_EQ(server_.questions_for("127.0.0.1"), 0);
    EXPECT_FALSE(DnsResolver::needs_resolution(ma("/ip4/127.0.0.1/tcp/5")));
    EXPECT_TRUE(DnsResolver::needs_resolution(ma("/dnsaddr/boot.test")));
}

// With a /p2p suffix, only entries for that peer are kept: the direct entry for b is dropped,
// while the nested dnsaddr still reaches v4only.test and adds a's second address.
TEST_F(DnsResolverTest, DnsaddrFollowsTxtRecordsAndKeepsTheNamedPeer) {
    const std::string id_a = "/p2p/" + a_.to_base58();
    auto only_a = resolve("/dnsaddr/boot.test" + id_a);
    ASSERT_TRUE(only_a) << only_a.error().describe();
    EXPECT_EQ(texts(*only_a), (std::vector<std::string>{"/ip4/10.0.0.1/tcp/1" + id_a, "/ip4/10.2.2.2/tcp/3" + id_a}));

    // Without a peer, all three usable entries come back, and the first direct entry listed stays
    // first.
    auto all = resolve("/dnsaddr/boot.test");
    ASSERT_TRUE(all) << all.error().describe();
    EXPECT_EQ(all->size(), 3u);
    EXPECT_EQ(all->front().to_string(), "/ip4/10.0.0.1/tcp/1" + id_a);

    auto split = resolve("/dnsaddr/split.test");
    ASSERT_TRUE(split) << split.error().describe();
    EXPECT_EQ(texts(*split), std::vector<std::string>{"/ip4/10.3.3.3/tcp/7"});
}

TEST_F(DnsResolverTest, FailuresAndRunawayRecordsAreBounded) {
    // A name with no records fails, and the name appears in the error text.
    auto unknown = resolve("/dns4/nowhere.test/tcp/1");
    ASSERT_FALSE(unknown);
    EXPECT_NE(unknown.error().describe().find("nowhere.test"), std::string::npos);

    auto loop = resolve("/dnsaddr/loop.test");
    ASSERT_FALSE(loop);
    EXPECT_LE(server_.questions_for("_dnsaddr.loop.test"), 5 * 2);  // depth 4, two tries each at most

    // A depth of 100 takes the depth limit out of play, so max_lookups of 8 alone must end the
    // fan-out, at two tries per lookup at most.
    DnsConfig small;
    small.max_lookups = 8;
    small.max_dnsaddr_depth = 100;
    auto wide = resolve("/dnsaddr/wide.test", small);
    ASSERT_FALSE(wide);
    EXPECT_LE(server_.questions_for("_dnsaddr.wide.test"), 8 * 2);
}

}  // namespace

namespace {

// create must be able to read the host's resolver configuration. A bound UDP socket that nobody
// reads from then acts as a server that never answers.
TEST(DnsResolverSetup, ReadsTheSystemConfigurationAndGivesUpOnASilentServer) {
    asio::io_context io;
    auto system = DnsResolver::create(io.get_executor());
    ASSERT_TRUE(system) << system.error().describe();

    // A server that never answers: the lookup ends by timeout, with an error.
    const int silent = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // addr was zero-initialised, so the port is 0 and the kernel picks a free port; getsockname
    // writes the chosen port back into addr.
    ASSERT_EQ(::bind(silent, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    socklen_t len = sizeof addr;
    ::getsockname(silent, reinterpret_cast<sockaddr*>(&addr), &len);
    // The server is given as host:port text built from the port the kernel chose.
    auto resolver = DnsResolver::create_for_servers(io.get_executor(), "127.0.0.1:" + std::to_string(ntohs(addr.sin_port)));
    ASSERT_TRUE(resolver);
    std::optional<p2p::Result<std::vector<Multiaddr>>> result;
    auto run = [&]() -> asio::awaitable<void> { result.emplace(co_await resolver->resolve(ma("/dns4/host.test/tcp/1"))); };
    asio::co_spawn(io, run(), asio::detached);
    // Ten seconds of run time must be enough for the resolver's own timeout to end the lookup and
    // fill result with an error.
    io.run_for(std::chrono::seconds(10));
    ::close(silent);
    ASSERT_TRUE(result.has_value());
    EXPECT_FALSE(*result);
}

}  // namespace
