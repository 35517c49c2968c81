// Cost of a channel send/receive pair: without waiting, between two
// coroutines on one thread, and with several producers on a thread pool.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

#include "p2p/runtime/channel.hpp"

namespace asio = boost::asio;
using p2p::rt::channel;
using p2p::rt::Receiver;
using p2p::rt::Sender;
using Clock = std::chrono::steady_clock;

namespace {

// Divides the elapsed time by the pair count, so 2 s over 5,000,000 pairs prints 400.0 ns/pair.
void report(const char* what, long pairs, Clock::duration took) {
    double ns = std::chrono::duration<double, std::nano>(took).count() / static_cast<double>(pairs);
    std::printf("%-44s %10ld pairs  %8.1f ns/pair\n", what, pairs, ns);
}

void try_pairs(long pairs) {
    auto [tx, rx] = channel<long>(256);
    auto start = Clock::now();
    long sum = 0;
    for (long i = 0; i < pairs; ++i) {
        // Each send is followed at once by a receive, so this times the no-wait path with one
        // value in flight at a time.
        tx.try_send(i);
        auto got = rx.try_receive();
        if (auto* v = std::get_if<long>(&got)) sum += *v;
    }
    report("try_send + try_receive, one thread", pairs, Clock::now() - start);
    // Reads sum so the received values are used; it prints only if sum is negative.
    if (sum < 0) std::puts("");
}

void coroutine_pairs(int threads, int producers, long pairs, std::size_t capacity) {
    asio::io_context io;
    auto [tx, rx] = channel<long>(capacity);
    // The remainder is dropped. For example, 2,000,000 pairs over 8 producers gives 250,000 each,
    // and the report counts what was actually received.
    long per_producer = pairs / producers;
    for (int p = 0; p < producers; ++p)
        asio::co_spawn(io, [](Sender<long> tx, long n) -> asio::awaitable<void> {
            for (long i = 0; i < n; ++i) co_await tx.send(i);
        }(tx, per_producer), asio::detached);
    { auto ours = std::move(tx); }
    long received = 0;
    asio::co_spawn(io, [](Receiver<long> rx, long& received) -> asio::awaitable<void> {
        while (co_await rx.receive()) ++received;
    }(std::move(rx), received), asio::detached);
    auto start = Clock::now();
    std::vector<std::thread> pool;
    // The calling thread is the last runner, so threads counts it: 4 gives three pool threads plus
    // this one.
    for (int t = 1; t < threads; ++t) pool.emplace_back([&] { io.run(); });
    io.run();
    for (auto& t : pool) t.join();
    char what[96];
    std::snprintf(what, sizeof what, "send/receive, %d thread(s), %d producer(s), cap %zu", threads, producers,
                  capacity);
    report(what, received, Clock::now() - start);
}

}  // namespace

int main() {
    try_pairs(5'000'000);
    coroutine_pairs(1, 1, 2'000'000, 256);
    coroutine_pairs(1, 1, 1'000'000, 1);
    coroutine_pairs(4, 4, 2'000'000, 256);
    coroutine_pairs(8, 8, 2'000'000, 16);
}
