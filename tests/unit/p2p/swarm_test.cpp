// Two or more of our swarms on 127.0.0.1: connections, streams, idle timeout.
#include <gtest/gtest.h>

#include <poll.h>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "p2p/transport/tcp_transport.hpp"
#include "tests/support/stream_behaviour.hpp"
#include "tests/support/echo_swarm.hpp"
#include "tests/support/swarm_harness.hpp"

namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using Harness = vorn_test::SwarmHarness<vorn_test::StreamBehaviour>;
using Event = Harness::Event;
namespace ev = p2p::swarm::event;
namespace sw = p2p::swarm;

using vorn_test::is;
using vorn_test::kEcho;

std::unique_ptr<Harness> make(sw::SwarmConfig config = {}) { return vorn_test::make_echo_swarm(config); }

// Builds one swarm through make_echo_swarm, so the harness runs the echo stream behaviour; tests
// that need short timeouts pass their own config.
asio::awaitable<std::vector<std::uint8_t>> exchange(std::shared_ptr<p2p::ByteStream> s, std::vector<std::uint8_t> data) {
    // The writer holds s and data by reference. Both stay alive because the awaited && expression
    // finishes before exchange returns.
    auto writer = [&]() -> asio::awaitable<void> {
        (void)co_await s->write_all(data);
        (void)co_await s->close_write();
    };
    // The && operator runs the writer and the reader at once and completes when both have
    // finished. Because the writer's result is void, only the read result remains, which is bound
    // here as back. Reading while writing lets an echo peer return data before the whole send is
    // done.
    auto [back] = std::tuple{co_await (writer() && p2p::read_to_end(*s, data.size() + 1))};
    // A failed read gives an empty vector, which the caller's comparison with the sent data then
    // rejects.
    co_return back ? std::move(*back) : std::vector<std::uint8_t>{};
}

// Asks the behaviour for a kEcho stream to peer, tagged with request, then takes the next
// behaviour event of any kind. If no event arrives, or that event is not StreamOpened, the result
// is nullptr.
std::shared_ptr<p2p::ByteStream> open(Harness& h, const p2p::PeerId& peer, int request) {
    h.with_swarm([&](Harness::Swarm& s) {
        s.behaviour().open_stream(peer, kEcho, request);
        // with_swarm passes the lambda's result back to the caller; here that result is not used.
        return 0;
    });
    auto e = h.wait_for([](const Event& e) { return std::holds_alternative<ev::Behaviour<vorn_test::StreamEvent>>(e); });
    if (!e) return nullptr;
    auto& inner = std::get<ev::Behaviour<vorn_test::StreamEvent>>(*e).event;
    auto* opened = std::get_if<vorn_test::StreamOpened>(&inner);
    return opened ? opened->stream : nullptr;
}

TEST(Swarm, ConnectsBothSidesWithTheRightPeerIdsAndCarriesStreams) {
    auto a = make();
    auto b = make();
    auto addr = b->listen();
    // dial only starts the attempt; its truthy result means it was accepted, and the outcome
    // arrives later as an event.
    ASSERT_TRUE(a->with_swarm([&](Harness::Swarm& s) { return s.dial(sw::DialOpts::to_address(addr)); }));
    auto on_a = a->wait_for(is<ev::ConnectionEstablished>);
    auto on_b = b->wait_for(is<ev::ConnectionEstablished>);
    ASSERT_TRUE(on_a && on_b);
    // Each side must name the other's identity, and the dialing side must see the dialer role.
    EXPECT_EQ(std::get<ev::ConnectionEstablished>(*on_a).peer, b->peer_id());
    EXPECT_EQ(std::get<ev::ConnectionEstablished>(*on_b).peer, a->peer_id());
    EXPECT_EQ(std::get<ev::ConnectionEstablished>(*on_a).endpoint.role, sw::Role::dialer);
    EXPECT_EQ(std::get<ev::ConnectionEstablished>(*on_b).endpoint.role, sw::Role::listener);

    auto stream = open(*a, b->peer_id(), 1);
    ASSERT_TRUE(stream);
    // Each byte is i*7 cut to 8 bits, so the pattern repeats every 256 bytes. For example, i = 37
    // gives 259, which is stored as 3.
    std::vector<std::uint8_t> data(300000);
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 7);
    // The exchange runs on the stream's executor while the test thread blocks on the future. The
    // 10-second wait turns a hang into a failed test.
    auto back = asio::co_spawn(stream->get_executor(), exchange(stream, data), asio::use_future);
    ASSERT_EQ(back.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(back.get(), data);
}

TEST(Swarm, ClosingAConnectionIsReportedOnBothSides) {
    auto a = make();
    auto b = make();
    auto addr = b->listen();
    ASSERT_TRUE(a->with_swarm([&](Harness::Swarm& s) { return s.dial(sw::DialOpts::to_address(addr)); }));
    ASSERT_TRUE(a->wait_for(is<ev::ConnectionEstablished>));
    ASSERT_TRUE(b->wait_for(is<ev::ConnectionEstablished>));
    a->with_swarm([&](Harness::Swarm& s) {
        // The close starts from a's side only; b must still learn of it through its own
        // ConnectionClosed event.
        s.disconnect(b->peer_id());
        return 0;
    });
    auto closed_a = a->wait_for(is<ev::ConnectionClosed>);
    auto closed_b = b->wait_for(is<ev::ConnectionClosed>);
    ASSERT_TRUE(closed_a && closed_b);
    // Zero means a has no other connection to b left after this one closed.
    EXPECT_EQ(std::get<ev::ConnectionClosed>(*closed_a).num_established, 0u);
    EXPECT_EQ(std::get<ev::ConnectionClosed>(*closed_b).peer, a->peer_id());
    EXPECT_FALSE(a->with_swarm([&](Harness::Swarm& s) { return s.is_connected(b->peer_id()); }));
}

TEST(Swarm, DialFailuresAreReported) {
    auto a = make();
    // Nothing listens there: bind a port, then close it.
    std::uint16_t port;
    {
        asio::io_context io;
        asio::ip::tcp::acceptor acc(io, {asio::ip::make_address("127.0.0.1"), 0});
        port = acc.local_endpoint().port();
    }
    auto addr = *p2p::Multiaddr::from_string("/ip4/127.0.0.1/tcp/" + std::to_string(port));
    // A TCP address is accepted at once; the refusal only shows up as an OutgoingConnectionError
    // event.
    ASSERT_TRUE(a->with_swarm([&](Harness::Swarm& s) { return s.dial(sw::DialOpts::to_address(addr)); }));
    EXPECT_TRUE(a->wait_for(is<ev::OutgoingConnectionError>));
    // Addresses the transport cannot dial fail at once.
    auto udp = *p2p::Multiaddr::from_string("/ip4/127.0.0.1/udp/1");
    // For an address the transport cannot dial, dial itself returns false, and no event is waited
    // for.
    EXPECT_FALSE(a->with_swarm([&](Harness::Swarm& s) { return s.dial(sw::DialOpts::to_address(udp)); }));
}

// A peer that takes the TCP connection and then says nothing: the Noise
// handshake never ends, and only the set-up time-out frees the dial or the
// inbound connection (both directions, since each waits in its own way).
TEST(Swarm, SilentPeersFailByTheSetUpTimeout) {
    sw::SwarmConfig config;
    // The 300 ms setup timeout is what ends both silent cases below well within the harness wait.
    config.connection_setup_timeout = std::chrono::milliseconds(300);
    asio::io_context io;
    // A raw acceptor outside any swarm: it completes TCP connects but never sends a byte.
    asio::ip::tcp::acceptor silent(io, {asio::ip::make_address("127.0.0.1"), 0});
    asio::ip::tcp::socket held(io);

    auto a = make(config);
    auto silent_addr =
        *p2p::Multiaddr::from_string("/ip4/127.0.0.1/tcp/" + std::to_string(silent.local_endpoint().port()));
    ASSERT_TRUE(a->with_swarm([&](Harness::Swarm& s) { return s.dial(sw::DialOpts::to_address(silent_addr)); }));
    // Accepting after the dial completes a's TCP connect. Holding the socket keeps the connection
    // open, so only the timeout can end the dial.
    silent.accept(held);
    auto dial_error = a->wait_for(is<ev::OutgoingConnectionError>);
    ASSERT_TRUE(dial_error) << "the dial to a silent peer never ended";
    // The error text must contain "timed out", which tells the timeout apart from a refused or
    // reset connection.
    EXPECT_NE(std::get<ev::OutgoingConnectionError>(*dial_error).error.describe().find("timed out"), std::string::npos)
        << std::get<ev::OutgoingConnectionError>(*dial_error).error.describe();

    auto b = make(config);
    auto listen_addr = b->listen();
    asio::ip::tcp::socket caller(io);
    // Turns the listen multiaddr into a TCP endpoint; the result is empty when the address has no
    // IP and TCP parts.
    auto endpoint = p2p::transport::tcp_endpoint(listen_addr);
    ASSERT_TRUE(endpoint) << listen_addr.to_string();
    caller.connect(*endpoint);
    auto incoming_error = b->wait_for(is<ev::IncomingConnectionError>);
    ASSERT_TRUE(incoming_error) << "a silent caller held its connection for ever";
    // The swarm let go of the socket: the caller sees its end (bounded wait).
    pollfd ready{caller.native_handle(), POLLIN, 0};
    ASSERT_EQ(::poll(&ready, 1, 10'000), 1) << "the silent caller's connection is still open";
    char byte;
    boost::system::error_code ec;
    // After the swarm drops the socket, read_some ends with an error such as end-of-file. A
    // successful one-byte read would mean the swarm wrote to the caller.
    caller.read_some(asio::buffer(&byte, 1), ec);
    EXPECT_TRUE(ec) << "the swarm sent bytes to a caller that never spoke";
}

// A handler that never keeps the connection: it closes once idle for the timeout.
class IdleBehaviour final : public p2p::swarm::NetworkBehaviour<int> {
public:
    // The handler lists no inbound protocols, ignores every stream and command, and its poll never
    // yields an action. The only thing left to end the connection is the idle timeout.
    struct Handler final : p2p::swarm::ConnectionHandler {
        std::vector<std::string> inbound_protocols() const override { return {}; }
        void on_inbound_stream(std::string, p2p::ByteStreamPtr) override {}
        void on_outbound_stream(std::string, p2p::ByteStreamPtr, p2p::AnyValue) override {}
        void on_outbound_failure(p2p::AnyValue, p2p::Error) override {}
        void on_behaviour_command(p2p::AnyValue) override {}
        std::optional<p2p::swarm::HandlerAction> poll(p2p::swarm::HandlerContext&) override { return std::nullopt; }
    };
    // Each new connection gets its own Handler, and creating one never fails.
    p2p::Result<sw::ConnectionHandlerPtr> new_handler(const sw::NewConnection&) override {
        return sw::ConnectionHandlerPtr(std::make_unique<Handler>());
    }
    // The behaviour never emits anything, so the only events are the swarm's own connection
    // events.
    std::optional<sw::ToSwarm<int>> poll(sw::PollContext&) override { return std::nullopt; }
};

TEST(Swarm, IdleConnectionClosesAfterTheTimeoutAndAKeptOneStays) {
    sw::SwarmConfig config;
    config.idle_connection_timeout = std::chrono::milliseconds(300);
    vorn_test::SwarmHarness<IdleBehaviour> a(std::make_unique<IdleBehaviour>(), config, 2);
    vorn_test::SwarmHarness<IdleBehaviour> b(std::make_unique<IdleBehaviour>(), config, 2);
    auto addr = b.listen();
    using E = vorn_test::SwarmHarness<IdleBehaviour>::Event;
    // The clock starts before the dial, so the measured time includes dial and handshake. That is
    // why only a lower bound of 300 ms is checked.
    auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(a.with_swarm([&](auto& s) { return s.dial(sw::DialOpts::to_address(addr)); }));
    ASSERT_TRUE(a.wait_for([](const E& e) { return std::holds_alternative<ev::ConnectionEstablished>(e); }));
    auto closed = a.wait_for([](const E& e) { return std::holds_alternative<ev::ConnectionClosed>(e); });
    ASSERT_TRUE(closed);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(300));

    // With a handler that keeps it (the echo behaviour), the connection stays.
    auto c = make(config);
    auto d = make(config);
    auto addr2 = d->listen();
    ASSERT_TRUE(c->with_swarm([&](Harness::Swarm& s) { return s.dial(sw::DialOpts::to_address(addr2)); }));
    ASSERT_TRUE(c->wait_for(is<ev::ConnectionEstablished>));
    // wait_for gives a false value when no event arrives in time. Waiting 900 ms, three times the
    // idle timeout, with no close shows the echo handler keeps the connection.
    EXPECT_FALSE(c->wait_for(is<ev::ConnectionClosed>, std::chrono::milliseconds(900)));
}

}  // namespace
