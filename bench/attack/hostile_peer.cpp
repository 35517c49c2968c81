#include "bench/attack/hostile_peer.hpp"

#include <fstream>
#include <sstream>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "p2p/multistream/negotiate.hpp"
#include "p2p/noise/identity.hpp"
#include "p2p/noise/upgrade.hpp"
#include "p2p/stream/tcp_stream.hpp"
#include "p2p/swarm/upgrade.hpp"

namespace attack_bench {

namespace {

// What the node may open towards us: each is agreed, then read and dropped.
const std::vector<std::string>& answered_protocols() {
    static const std::vector<std::string> list{"/meshsub/1.1.0", "/meshsub/1.0.0", "/ipfs/id/1.0.0",
                                               "/ipfs/id/push/1.0.0", "/vorn/kad/1.0.0", "/vorn/dm/1.0.0"};
    return list;
}

asio::awaitable<void> answer_one(std::shared_ptr<p2p::ByteStream> stream) {
    auto chosen = co_await p2p::multistream::select_inbound(*stream, answered_protocols());
    if (!chosen) co_return;
    co_await drain(stream);
}

// No co_await inside the call that takes the stream: g++ 12 destroys such
// temporaries twice.
asio::awaitable<void> answer_streams(std::shared_ptr<p2p::yamux::Session> session) {
    auto executor = co_await asio::this_coro::executor;
    for (;;) {
        auto accepted = co_await session->accept();
        if (!accepted) co_return;
        std::shared_ptr<p2p::ByteStream> stream(std::move(*accepted));
        asio::co_spawn(executor, answer_one(std::move(stream)), asio::detached);
    }
}

}  // namespace

asio::awaitable<void> drain(std::shared_ptr<p2p::ByteStream> stream, std::shared_ptr<std::size_t> count) {
    std::vector<std::uint8_t> buffer(64 * 1024);
    for (;;) {
        auto n = co_await stream->read_some(buffer);
        if (!n || *n == 0) co_return;
        if (count) *count += *n;
    }
}

bool node_end_established(std::uint16_t node_port, std::uint16_t local_port) {
    std::ifstream table("/proc/net/tcp");
    std::string line;
    std::getline(table, line);  // the heading
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state;
        fields >> slot >> local >> remote >> state;
        auto port_of = [](const std::string& address) {
            return static_cast<std::uint16_t>(std::stoul(address.substr(address.find(':') + 1), nullptr, 16));
        };
        if (port_of(local) == node_port && port_of(remote) == local_port) return state == "01";
    }
    return false;
}

HostilePeer::HostilePeer(tcp::endpoint target)
    : target_(target), work_(asio::make_work_guard(io_)), thread_([this] { io_.run(); }) {}

HostilePeer::~HostilePeer() {
    drop_all();
    work_.reset();
    io_.stop();
    thread_.join();
}

void HostilePeer::drop_all() {
    run([this]() -> asio::awaitable<int> {
        // Sessions whose streams are answered end with a go-away, which also ends
        // their accept loops; the rest is reset as it goes.
        for (auto& session : answering_)
            (void)co_await p2p::rt::with_timeout(session->close(), std::chrono::seconds(2));
        answering_.clear();
        held_.clear();
        co_return 0;
    }(), std::chrono::seconds(120));
}

asio::awaitable<p2p::Result<tcp::socket>> HostilePeer::dial(const std::string& from,
                                                             std::optional<int> receive_buffer) {
    tcp::socket socket(io_);
    boost::system::error_code ec;
    socket.open(tcp::v4(), ec);
    if (!ec && receive_buffer) socket.set_option(asio::socket_base::receive_buffer_size(*receive_buffer), ec);
    if (!ec) socket.bind({asio::ip::make_address(from), 0}, ec);
    if (ec) co_return p2p::fail(std::error_code(ec));
    auto [connected] = co_await socket.async_connect(target_, asio::as_tuple(asio::use_awaitable));
    if (connected) co_return p2p::fail(std::error_code(connected));
    co_return std::move(socket);
}

asio::awaitable<p2p::Result<RawYamux>> HostilePeer::raw_yamux(std::string from, std::optional<int> receive_buffer) {
    auto socket = co_await dial(from, receive_buffer);
    if (!socket) co_return socket.error();
    boost::system::error_code ec;
    auto local = socket->local_endpoint(ec);
    p2p::ByteStreamPtr stream = std::make_unique<p2p::TcpStream>(std::move(*socket));
    static const std::vector<std::string> noise{std::string(p2p::swarm::kNoiseProtocol)};
    static const std::vector<std::string> yamux{std::string(p2p::swarm::kYamuxProtocol)};
    auto keypair = p2p::Ed25519Keypair::generate();
    auto identity = p2p::noise::NoiseIdentity::generate(keypair);
    if (!identity) co_return identity.error();
    if (auto chosen = co_await p2p::multistream::select_outbound(*stream, noise); !chosen) co_return chosen.error();
    auto secured = co_await p2p::noise::secure_outbound(std::move(stream), *identity, std::nullopt);
    if (!secured) co_return secured.error();
    if (auto chosen = co_await p2p::multistream::select_outbound(*secured->stream, yamux); !chosen)
        co_return chosen.error();
    co_return RawYamux{std::move(secured->stream), ec ? std::uint16_t{0} : local.port()};
}

asio::awaitable<p2p::Result<Muxed>> HostilePeer::muxed(std::string from, bool answer) {
    auto socket = co_await dial(from, std::nullopt);
    if (!socket) co_return socket.error();
    auto keypair = p2p::Ed25519Keypair::generate();
    auto identity = p2p::noise::NoiseIdentity::generate(keypair);
    if (!identity) co_return identity.error();
    p2p::swarm::UpgradeConfig upgrade{std::make_shared<const p2p::noise::NoiseIdentity>(std::move(*identity)), {}};
    auto up = co_await p2p::swarm::upgrade_outbound(std::make_unique<p2p::TcpStream>(std::move(*socket)), upgrade,
                                                    std::nullopt);
    if (!up) co_return up.error();
    if (answer) {
        answering_.push_back(up->session);
        asio::co_spawn(io_, answer_streams(up->session), asio::detached);
    } else {
        held_.push_back(up->session);
    }
    co_return Muxed{up->session, keypair, p2p::PeerId::from_public_key(keypair.public_key())};
}

asio::awaitable<p2p::Result<p2p::ByteStreamPtr>> HostilePeer::open(p2p::yamux::Session& session, std::string protocol) {
    auto stream = co_await session.open_stream();
    if (!stream) co_return stream.error();
    p2p::ByteStreamPtr out = std::move(*stream);
    std::vector<std::string> proposal{std::move(protocol)};
    if (auto chosen = co_await p2p::multistream::select_outbound(*out, proposal); !chosen) co_return chosen.error();
    co_return out;
}

}  // namespace attack_bench
