// Single-stream throughput over loopback, three ways in one run: two of our
// swarms, two js-libp2p peers (separate processes), and libsodium's one-core
// ChaCha20-Poly1305 rate on 64 KiB frames (the ceiling for one Noise stream).
//   swarm_throughput_bench [MiB, default 1024]
#include <sodium.h>

#include <cstdio>
#include <cstdlib>

#include "tests/support/js_peer.hpp"
#include "tests/support/stream_behaviour.hpp"
#include "tests/support/swarm_harness.hpp"

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;
using Harness = vorn_test::SwarmHarness<vorn_test::StreamBehaviour>;

namespace {

// Decimal gigabytes: 1 GiB (1,073,741,824 bytes) in 0.5 s gives about 2.147 GB/s.
double gbps(double bytes, double seconds) { return bytes / seconds / 1e9; }

double sodium_rate(std::size_t bytes) {
    std::vector<std::uint8_t> frame(64 * 1024, 7);
    std::uint8_t tag[16], key[32] = {1}, nonce[12] = {0};
    auto start = Clock::now();
    // Encrypts whole 64 KiB frames in place until at least bytes are covered. The work is rounded
    // up to a frame multiple, while the rate is computed from bytes.
    for (std::size_t done = 0; done < bytes; done += frame.size()) {
        // Changes one nonce byte per frame.
        ++nonce[4];
        crypto_aead_chacha20poly1305_ietf_encrypt_detached(frame.data(), tag, nullptr, frame.data(), frame.size(),
                                                           nullptr, 0, nullptr, nonce, key);
    }
    return gbps(bytes, std::chrono::duration<double>(Clock::now() - start).count());
}

asio::awaitable<double> send_through(std::shared_ptr<p2p::ByteStream> s, std::size_t bytes) {
    std::vector<std::uint8_t> chunk(256 * 1024, 0x5a);
    auto start = Clock::now();
    // Writes 256 KiB chunks until at least bytes have gone out; any failed write returns a rate of
    // 0.
    for (std::size_t sent = 0; sent < bytes; sent += chunk.size())
        if (!co_await s->write_all(chunk)) co_return 0.0;
    (void)co_await s->close_write();
    std::vector<std::uint8_t> count(8);
    if (!co_await p2p::read_exact(*s, count)) co_return 0.0;
    co_return gbps(static_cast<double>(bytes), std::chrono::duration<double>(Clock::now() - start).count());
}

double ours(std::size_t bytes) {
    auto make = [] {
        return std::make_unique<Harness>(std::make_unique<vorn_test::StreamBehaviour>(
            std::vector<std::string>{vorn_test::kSinkProtocol}));
    };
    auto a = make();
    auto b = make();
    // b listens and a dials the returned address; the wait below blocks until a reports the
    // connection.
    auto addr = b->listen();
    (void)a->with_swarm([&](Harness::Swarm& s) { return s.dial(p2p::swarm::DialOpts::to_address(addr)); });
    a->wait_for([](const Harness::Event& e) { return std::holds_alternative<p2p::swarm::event::ConnectionEstablished>(e); });
    a->with_swarm([&](Harness::Swarm& s) {
        s.behaviour().open_stream(b->peer_id(), vorn_test::kSinkProtocol, 0);
        return 0;
    });
    auto e = a->wait_for([](const Harness::Event& e) {
        return std::holds_alternative<p2p::swarm::event::Behaviour<vorn_test::StreamEvent>>(e);
    });
    // Only a StreamOpened result carries a stream; any other behaviour event yields a rate of 0.
    auto* opened = std::get_if<vorn_test::StreamOpened>(
        &std::get<p2p::swarm::event::Behaviour<vorn_test::StreamEvent>>(*e).event);
    if (!opened) return 0;
    // Runs the transfer on the stream's own executor. f.get() blocks this thread until the
    // transfer finishes, then returns its rate.
    auto f = asio::co_spawn(opened->stream->get_executor(), send_through(opened->stream, bytes), asio::use_future);
    return f.get();
}

double js(std::size_t bytes) {
    auto receiver = vorn_test::JsPeer::start("peer.mjs");
    auto sender = vorn_test::JsPeer::start("peer.mjs");
    if (!receiver || !sender) return 0;
    // The sender process dials the receiver's first listen address and reports the elapsed
    // milliseconds. No answer within five minutes, or ok false, gives 0.
    auto r = sender->call({{"cmd", "send"}, {"addr", receiver->addrs.at(0)}, {"bytes", bytes}}, std::chrono::minutes(5));
    if (!r || !(*r)["ok"].get<bool>()) return 0;
    // Milliseconds are converted to seconds first, so 512 MiB in 1000 ms gives about 0.537 GB/s.
    return gbps(static_cast<double>(bytes), (*r)["ms"].get<double>() / 1000);
}

}  // namespace

int main(int argc, char** argv) {
    if (sodium_init() < 0) return 1;
    // A missing argument means 1024 MiB; the shift turns MiB into bytes, so 1024 << 20 =
    // 1,073,741,824.
    std::size_t mib = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 1024;
    std::size_t bytes = mib << 20;
    double aead = sodium_rate(bytes);
    double us = ours(bytes);
    // The js-libp2p run is capped at 512 MiB.
    double them = js(std::min<std::size_t>(bytes, 512u << 20));
    std::printf("libsodium ChaCha20-Poly1305, one core: %.3f GB/s\n", aead);
    std::printf("our swarms, one stream:              %.3f GB/s (%.2f of the AEAD rate)\n", us, us / aead);
    std::printf("js-libp2p peers, one stream:         %.3f GB/s\n", them);
    // Printed only when the js-libp2p rate is nonzero, so the ratio never divides by zero.
    if (them > 0) std::printf("ours / js-libp2p:                    %.1f x\n", us / them);
    return 0;
}
