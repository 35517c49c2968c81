// Hostile peers against one of our swarms on loopback: silent callers, a crowd
// of connections, silent streams both ways. Each test asserts the bound and that
// a well-behaved peer (or our own dial) is still served.
#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "p2p/multistream/negotiate.hpp"
#include "p2p/stream/stream_errors.hpp"
#include "p2p/transport/tcp_transport.hpp"
#include "tests/support/raw_peer.hpp"
#include "tests/support/stream_behaviour.hpp"
#include "tests/support/swarm_harness.hpp"

namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using Harness = vorn_test::SwarmHarness<vorn_test::StreamBehaviour>;
using Event = Harness::Event;
using tcp = asio::ip::tcp;
namespace ev = p2p::swarm::event;
namespace sw = p2p::swarm;

constexpr const char* kEcho = "/test/echo/1.0.0";

std::unique_ptr<Harness> make(sw::SwarmConfig config = {}) {
    return std::make_unique<Harness>(std::make_unique<vorn_test::StreamBehaviour>(std::vector<std::string>{kEcho}),
                                     config, 2);
}

template <class E>
auto is = [](const Event& e) { return std::holds_alternative<E>(e); };

auto established_with = [](const p2p::PeerId& peer) {
    return [peer](const Event& e) {
        auto* est = std::get_if<ev::ConnectionEstablished>(&e);
        return est && est->peer == peer;
    };
};

tcp::endpoint endpoint_of(const p2p::Multiaddr& address) { return *p2p::transport::tcp_endpoint(address); }

bool dial(Harness& from, const p2p::Multiaddr& to) {
    return static_cast<bool>(from.with_swarm([&](Harness::Swarm& s) { return s.dial(sw::DialOpts::to_address(to)); }));
}

// Asks `h` for an echo stream to `peer`: the stream, or the error it failed with.
std::variant<std::shared_ptr<p2p::ByteStream>, p2p::Error> request_stream(Harness& h, const p2p::PeerId& peer,
                                                                          int request) {
    h.with_swarm([&](Harness::Swarm& s) {
        s.behaviour().open_stream(peer, kEcho, request);
        return 0;
    });
    auto e = h.wait_for([](const Event& e) { return std::holds_alternative<ev::Behaviour<vorn_test::StreamEvent>>(e); });
    if (!e) return p2p::Error("no answer to the stream request");
    auto& inner = std::get<ev::Behaviour<vorn_test::StreamEvent>>(*e).event;
    if (auto* opened = std::get_if<vorn_test::StreamOpened>(&inner)) return opened->stream;
    return std::get<vorn_test::StreamFailed>(inner).error;
}

asio::awaitable<std::vector<std::uint8_t>> round_trip(p2p::ByteStream& s, std::vector<std::uint8_t> data) {
    auto writer = [&]() -> asio::awaitable<void> {
        (void)co_await s.write_all(data);
        (void)co_await s.close_write();
    };
    auto [back] = std::tuple{co_await (writer() && p2p::read_to_end(s, data.size() + 1))};
    co_return back ? std::move(*back) : std::vector<std::uint8_t>{};
}

// An echo stream from `h` to `peer` carries bytes both ways.
bool echo_works(Harness& h, const p2p::PeerId& peer, int request) {
    auto opened = request_stream(h, peer, request);
    auto* stream = std::get_if<0>(&opened);
    if (!stream) return false;
    std::vector<std::uint8_t> data(5000, 0x5a);
    auto back = asio::co_spawn((*stream)->get_executor(), round_trip(**stream, data), asio::use_future);
    return back.wait_for(std::chrono::seconds(10)) == std::future_status::ready && back.get() == data;
}

// Silent callers beyond a bound are closed at once, the ones within it are
// held; our own dial goes out meanwhile; once the callers leave, a peer calling
// from the same address is served.
TEST(SwarmLimits, SilentCallersBeyondABoundAreClosedAtOnce) {
    struct Case {
        const char* name;
        sw::ConnectionLimits limits;
    };
    sw::ConnectionLimits per_address;
    per_address.max_incoming_per_address = 3;
    per_address.exempt_loopback = false;
    sw::ConnectionLimits pending;
    pending.max_pending_incoming = 3;
    constexpr std::size_t kHeld = 3;
    constexpr std::size_t kCallers = 12;
    for (const Case& c : {Case{"per address", per_address}, Case{"pending handshakes", pending}}) {
        SCOPED_TRACE(c.name);
        sw::SwarmConfig config;
        config.limits = c.limits;
        auto b = make(config);
        auto addr = b->listen();
        asio::io_context io;
        std::vector<tcp::socket> callers;
        for (std::size_t i = 0; i < kCallers; ++i) callers.push_back(vorn_test::silent_connection(io, endpoint_of(addr)));
        EXPECT_EQ(vorn_test::count_closed(callers, kCallers - kHeld, std::chrono::seconds(10)), kCallers - kHeld);

        auto other = make();
        ASSERT_TRUE(dial(*b, other->listen()));
        EXPECT_TRUE(b->wait_for(established_with(other->peer_id()))) << "our own dial was refused";

        callers.clear();
        for (std::size_t i = 0; i < kHeld; ++i)
            ASSERT_TRUE(b->wait_for(is<ev::IncomingConnectionError>)) << "a held caller's end was not noticed";
        auto caller = make();
        ASSERT_TRUE(dial(*caller, addr));
        EXPECT_TRUE(b->wait_for(established_with(caller->peer_id()))) << "the slots of the silent callers were kept";
        ASSERT_TRUE(caller->wait_for(established_with(b->peer_id())));
        EXPECT_TRUE(echo_works(*caller, b->peer_id(), 1));
    }
}

// While one address is at its bound, a peer from another address is served.
TEST(SwarmLimits, OneAddressAtItsBoundLeavesOthersServed) {
    sw::SwarmConfig config;
    config.limits.max_incoming_per_address = 2;
    config.limits.exempt_loopback = false;
    auto b = make(config);
    auto addr = b->listen();
    asio::io_context io;
    std::vector<tcp::socket> callers;
    for (int i = 0; i < 6; ++i) callers.push_back(vorn_test::silent_connection(io, endpoint_of(addr), "127.0.0.1"));
    ASSERT_EQ(vorn_test::count_closed(callers, 4, std::chrono::seconds(10)), 4u);

    vorn_test::RawPeer raw;
    auto up = raw.run(raw.connect(endpoint_of(addr), "127.0.0.2"));
    ASSERT_TRUE(up && *up) << (up ? (*up).error().describe() : "timed out");
    EXPECT_TRUE(b->wait_for(is<ev::ConnectionEstablished>));
}

// Established bounds: the newcomer is refused, never a connection already open,
// and never our own dial.
TEST(SwarmLimits, EstablishedInboundAndPerPeerBoundsRefuseOnlyNewcomers) {
    sw::SwarmConfig config;
    config.limits.max_established_per_peer = 1;
    config.limits.max_established_incoming = 2;
    auto b = make(config);
    auto addr = b->listen();

    auto a = make();
    auto a_addr = a->listen();
    ASSERT_TRUE(dial(*a, addr));
    ASSERT_TRUE(b->wait_for(established_with(a->peer_id())));
    // Our dial to a peer already at its bound goes out all the same.
    ASSERT_TRUE(dial(*b, a_addr));
    ASSERT_TRUE(b->wait_for(established_with(a->peer_id())));
    // A third connection from that peer is refused.
    ASSERT_TRUE(dial(*a, addr));
    auto refused = b->wait_for(is<ev::IncomingConnectionError>);
    ASSERT_TRUE(refused);
    EXPECT_EQ(std::get<ev::IncomingConnectionError>(*refused).error.code(), std::errc::connection_refused);
    EXPECT_EQ(b->with_swarm([&](Harness::Swarm& s) { return s.connected_peers().size(); }), 1u);

    // A second peer fills the inbound bound; a third is refused.
    auto c = make();
    ASSERT_TRUE(dial(*c, addr));
    ASSERT_TRUE(b->wait_for(established_with(c->peer_id())));
    ASSERT_TRUE(c->wait_for(established_with(b->peer_id())));
    auto d = make();
    ASSERT_TRUE(dial(*d, addr));
    ASSERT_TRUE(b->wait_for(is<ev::IncomingConnectionError>));
    EXPECT_FALSE(b->with_swarm([&](Harness::Swarm& s) { return s.is_connected(d->peer_id()); }));
    // Our dial to that peer is not refused.
    ASSERT_TRUE(dial(*b, d->listen()));
    EXPECT_TRUE(b->wait_for(established_with(d->peer_id())));

    // The connections kept still serve.
    EXPECT_TRUE(echo_works(*a, b->peer_id(), 1));
    EXPECT_TRUE(echo_works(*c, b->peer_id(), 2));
}

// More silent inbound streams than may negotiate at once: they time out and
// are reset, and a stream opened after them is served on the same connection.
TEST(SwarmLimits, SilentInboundStreamsTimeOutAndLaterStreamsAreServed) {
    sw::SwarmConfig config;
    config.stream_negotiation_timeout = std::chrono::milliseconds(300);
    auto b = make(config);
    auto addr = b->listen();
    const std::size_t silent = config.max_negotiating_inbound_streams + 8;

    vorn_test::RawPeer raw;
    auto up = raw.run(raw.connect(endpoint_of(addr)));
    ASSERT_TRUE(up && *up) << (up ? (*up).error().describe() : "timed out");
    auto session = **up;
    auto resets = raw.run([&]() -> asio::awaitable<std::size_t> {
        std::vector<std::shared_ptr<p2p::ByteStream>> streams;
        for (std::size_t i = 0; i < silent; ++i) {
            auto s = co_await session->open_stream();
            if (!s) co_return 0;
            streams.emplace_back(std::move(*s));
        }
        std::size_t reset = 0;
        std::array<std::uint8_t, 64> buf{};
        for (auto& s : streams) {
            auto n = co_await s->read_some(buf);
            if (!n && n.error().code() == p2p::StreamError::reset) ++reset;
        }
        co_return reset;
    }());
    ASSERT_TRUE(resets) << "silent streams were held for ever";
    EXPECT_EQ(*resets, silent);

    auto echoed = raw.run([&]() -> asio::awaitable<bool> {
        auto s = co_await session->open_stream();
        if (!s) co_return false;
        const std::vector<std::string> protocols{kEcho};
        if (!co_await p2p::multistream::select_outbound(**s, protocols)) co_return false;
        std::vector<std::uint8_t> data(3000, 0x42);
        co_return co_await round_trip(**s, data) == data;
    }());
    EXPECT_TRUE(echoed && *echoed) << "a stream after the silent ones was not served";
}

// A listener that upgrades one connection, holds its first stream silent
// (telling whether that stream was reset) and echoes every later one.
asio::awaitable<void> silent_first_stream(vorn_test::RawPeer& raw, std::shared_ptr<std::promise<std::uint16_t>> port,
                                          std::shared_ptr<std::promise<bool>> first_reset) {
    tcp::acceptor acceptor(raw.io(), {asio::ip::make_address("127.0.0.1"), 0});
    port->set_value(acceptor.local_endpoint().port());
    tcp::socket socket = co_await acceptor.async_accept(asio::use_awaitable);
    auto up = co_await p2p::swarm::upgrade_inbound(std::make_unique<p2p::TcpStream>(std::move(socket)), raw.upgrade());
    if (!up) co_return;
    auto session = up->session;
    raw.held().push_back(session);
    auto held = co_await session->accept();
    if (!held) co_return;
    std::shared_ptr<p2p::ByteStream> silent(std::move(*held));
    raw.held().push_back(silent);
    auto watch = [](std::shared_ptr<p2p::ByteStream> s, std::shared_ptr<std::promise<bool>> reset) -> asio::awaitable<void> {
        std::array<std::uint8_t, 64> buf{};
        for (;;) {
            auto n = co_await s->read_some(buf);
            if (n && *n > 0) continue;
            reset->set_value(!n && n.error().code() == p2p::StreamError::reset);
            co_return;
        }
    };
    asio::co_spawn(raw.io(), watch(silent, first_reset), asio::detached);
    for (;;) {
        auto next = co_await session->accept();
        if (!next) co_return;
        std::shared_ptr<p2p::ByteStream> s(std::move(*next));
        const std::vector<std::string> protocols{kEcho};
        if (co_await p2p::multistream::select_inbound(*s, protocols))
            asio::co_spawn(raw.io(), vorn_test::echo_stream(s), asio::detached);
    }
}

// A peer that takes our stream and never answers: our negotiation times out
// with its own error kind and resets the stream; the connection goes on.
TEST(SwarmLimits, OutboundNegotiationWithASilentPeerTimesOut) {
    sw::SwarmConfig config;
    config.stream_negotiation_timeout = std::chrono::milliseconds(300);
    auto a = make(config);

    vorn_test::RawPeer raw;
    auto port = std::make_shared<std::promise<std::uint16_t>>();
    auto first_reset = std::make_shared<std::promise<bool>>();
    auto listening = port->get_future();
    auto was_reset = first_reset->get_future();
    asio::co_spawn(raw.io(), silent_first_stream(raw, port, first_reset), asio::detached);
    ASSERT_EQ(listening.wait_for(std::chrono::seconds(10)), std::future_status::ready);

    ASSERT_TRUE(dial(*a, *p2p::Multiaddr::from_string("/ip4/127.0.0.1/tcp/" + std::to_string(listening.get()))));
    auto est = a->wait_for(is<ev::ConnectionEstablished>);
    ASSERT_TRUE(est);
    auto peer = std::get<ev::ConnectionEstablished>(*est).peer;

    auto first = request_stream(*a, peer, 1);
    ASSERT_TRUE(std::holds_alternative<p2p::Error>(first)) << "a stream nobody answered was handed out";
    EXPECT_EQ(std::get<p2p::Error>(first).code(), p2p::StreamError::timed_out) << std::get<p2p::Error>(first).describe();
    ASSERT_EQ(was_reset.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_TRUE(was_reset.get()) << "the timed-out stream was not reset";

    EXPECT_TRUE(echo_works(*a, peer, 2)) << "the connection did not go on after the time-out";
    EXPECT_FALSE(a->wait_for(is<ev::ConnectionClosed>, std::chrono::milliseconds(0)));
}

}  // namespace
