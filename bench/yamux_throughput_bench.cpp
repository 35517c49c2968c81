// Throughput of one Yamux stream over Noise over loopback TCP, next to the bare
// Noise channel and libsodium's ChaCha20-Poly1305 on 64 KiB frames (the ceiling).
//   yamux_throughput_bench [MiB to send, default 1024]
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <sodium.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "p2p/crypto/keys.hpp"
#include "p2p/noise/identity.hpp"
#include "p2p/noise/upgrade.hpp"
#include "p2p/stream/tcp_stream.hpp"
#include "p2p/yamux/session.hpp"

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

namespace {

// Decimal GB/s, computed as bytes / seconds / 1e9.
double rate(std::size_t bytes, Clock::duration d) {
    return static_cast<double>(bytes) / std::chrono::duration<double>(d).count() / 1e9;
}

double sodium_rate(std::size_t bytes) {
    // cipher is 16 bytes longer than plain, leaving room for the tag that the combined-mode call
    // appends.
    std::vector<std::uint8_t> plain(64 * 1024, 7), cipher(plain.size() + 16);
    std::uint8_t key[32] = {1}, nonce[12] = {0};
    auto start = Clock::now();
    for (std::size_t done = 0; done < bytes; done += plain.size()) {
        unsigned long long n = 0;
        // One nonce byte changes per frame.
        nonce[0]++;
        crypto_aead_chacha20poly1305_ietf_encrypt(cipher.data(), &n, plain.data(), plain.size(), nullptr, 0, nullptr, nonce, key);
    }
    return rate(bytes, Clock::now() - start);
}

std::pair<p2p::ByteStreamPtr, p2p::ByteStreamPtr> tcp_pair(asio::io_context& io) {
    using asio::ip::tcp;
    // Port 0 lets the system pick a free loopback port, which is then read back through
    // local_endpoint.
    tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
    tcp::socket client(io);
    // The blocking connect completes before accept is called because the listening socket queues
    // the connection; accept then hands it over.
    client.connect(acceptor.local_endpoint());
    tcp::socket server = acceptor.accept();
    return {std::make_unique<p2p::TcpStream>(std::move(client)), std::make_unique<p2p::TcpStream>(std::move(server))};
}

asio::awaitable<std::pair<p2p::ByteStreamPtr, p2p::ByteStreamPtr>> noise_pair(asio::io_context& io) {
    auto [a, b] = tcp_pair(io);
    auto ida = *p2p::noise::NoiseIdentity::generate(p2p::Ed25519Keypair::generate());
    auto idb = *p2p::noise::NoiseIdentity::generate(p2p::Ed25519Keypair::generate());
    // Starts as a failure so the loop below can poll ok() until the inbound handshake stores its
    // result.
    p2p::Result<p2p::noise::SecuredConnection> inbound = p2p::fail("not run");
    // The inbound handshake runs as its own coroutine on io while this coroutine drives the
    // outbound side, so the two interleave on one thread.
    asio::co_spawn(io, [&, s = std::move(b)]() mutable -> asio::awaitable<void> {
        inbound = co_await p2p::noise::secure_inbound(std::move(s), idb);
    }, asio::detached);
    auto outbound = co_await p2p::noise::secure_outbound(std::move(a), ida, std::nullopt);
    while (!inbound.ok()) co_await asio::post(io, asio::use_awaitable);
    co_return std::pair{std::move(outbound->stream), std::move(inbound->stream)};
}

// Sends `bytes` from `tx` to `rx` in 1 MiB writes; returns the elapsed time.
asio::awaitable<Clock::duration> pump(asio::io_context& io, p2p::ByteStream& tx, p2p::ByteStream& rx, std::size_t bytes) {
    std::vector<std::uint8_t> chunk(1 << 20, 0x5A);
    bool done = false;
    auto start = Clock::now();
    // The writer runs as a separate coroutine while this one reads, so sending and receiving
    // overlap on the io thread.
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
        // Writes 1 MiB chunks. main passes a whole number of MiB, so got can equal bytes exactly.
        for (std::size_t sent = 0; sent < bytes; sent += chunk.size()) {
            if (!co_await tx.write_all(chunk)) std::abort();
        }
        (void)co_await tx.close_write();
    }, asio::detached);
    std::vector<std::uint8_t> buf(256 * 1024);
    std::size_t got = 0;
    for (;;) {
        // A zero-byte read marks the end after the writer's close_write; a failed read aborts.
        auto n = co_await rx.read_some(buf);
        if (!n) std::abort();
        if (*n == 0) break;
        got += *n;
    }
    done = got == bytes;
    // Any shortfall or excess aborts instead of reporting a rate.
    if (!done) std::abort();
    co_return Clock::now() - start;
}

}  // namespace

int main(int argc, char** argv) {
    if (sodium_init() < 0) return 1;
    // Converts MiB to bytes: 1024 << 20 = 1,073,741,824.
    std::size_t bytes = (argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1024) << 20;
    asio::io_context io;
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
        auto [na, nb] = co_await noise_pair(io);
        auto noise_time = co_await pump(io, *na, *nb, bytes);

        // A second Noise pair is needed because the first pair's writer has already closed its
        // write half.
        auto [ya, yb] = co_await noise_pair(io);
        // One side is client and the other server; the client opens the stream and the server
        // accepts it.
        p2p::yamux::Session client(std::move(ya), p2p::yamux::Role::client);
        p2p::yamux::Session server(std::move(yb), p2p::yamux::Role::server);
        auto out = co_await client.open_stream();
        auto in = co_await server.accept();
        if (!out || !in) std::abort();
        auto yamux_time = co_await pump(io, **out, **in, bytes);

        // libsodium is measured after both network transfers are finished.
        double sodium = sodium_rate(bytes);
        double noise = rate(bytes, noise_time);
        double yamux = rate(bytes, yamux_time);
        std::printf("chacha20-poly1305 (64 KiB frames): %.2f GB/s\n", sodium);
        std::printf("noise over tcp:                    %.2f GB/s\n", noise);
        std::printf("yamux stream over noise over tcp:  %.2f GB/s (%.2f of libsodium, %.2f of noise)\n", yamux,
                    yamux / sodium, yamux / noise);
    }, asio::detached);
    // Runs until the benchmark coroutine and everything it spawned have finished.
    io.run();
}
