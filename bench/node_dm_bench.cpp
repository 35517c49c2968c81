// Direct requests between two real nodes on loopback: sequential round trips
// (SendDirect until its DirectResponse) and a sustained burst, reached only
// through the nodes' channels. Exits non-zero on a loss or a time-out.
//   node_dm_bench [round trips, default 2000] [burst requests, default 10000]
//                 [requests in flight, default 64; 0: as fast as the channel takes them]
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "tests/integration/node_support/node_net.hpp"

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;
using vorn::NodeCommand;
using vorn::NodeEvent;

namespace {

constexpr auto kRoundTripLimit = std::chrono::seconds(60);
constexpr auto kBurstLimit = std::chrono::seconds(60);

// stdout is flushed first so that results printed so far come out before the error. _Exit ends the
// process without running destructors or atexit handlers.
[[noreturn]] void give_up(const char* why) {
    std::fflush(stdout);
    std::fprintf(stderr, "node_dm_bench: %s\n", why);
    std::fflush(stderr);
    std::_Exit(1);  // the nodes may still be busy; nothing to tear down cleanly
}

// The 64-byte payload holds the low byte of i and the timestamp holds i, so requests differ from
// one another.
vorn::DmRequest make_request(std::size_t i) {
    vorn::DmRequest request;
    request.from = "bench";
    request.payload.assign(64, static_cast<std::uint8_t>(i));
    request.timestamp = static_cast<std::int64_t>(i);
    request.msg_type = "dm";
    return request;
}

// Built outside the coroutines: braced aggregates there miscompile on g++ 12.
NodeCommand direct_command(const p2p::PeerId& to, std::size_t i) {
    return NodeCommand(vorn::SendDirect{to, make_request(i)});
}

// A response is accepted only if the flag is set and the status is 200; either one alone is a
// refusal.
bool is_accepted(const vorn::DmResponse& r) { return r.accepted && r.status == 200; }

// The receiving application: drains its events, counting direct messages.
asio::awaitable<void> forward_direct_messages(p2p::rt::Receiver<NodeEvent> events, std::atomic<std::size_t>& count) {
    for (;;) {
        auto event = co_await events.receive();
        if (!event) co_return;
        if (std::holds_alternative<vorn::DirectMessage>(*event)) count.fetch_add(1, std::memory_order_relaxed);
    }
}

// The next DirectResponse on `events`, or none when the channel closed.
asio::awaitable<std::optional<vorn::DmResponse>> next_response(p2p::rt::Receiver<NodeEvent>& events) {
    // Any other event kind on the sender's channel is consumed and dropped while waiting.
    for (;;) {
        auto event = co_await events.receive();
        if (!event) co_return std::nullopt;
        if (auto* r = std::get_if<vorn::DirectResponse>(&*event)) co_return std::move(r->response);
    }
}

// When broken is set, micros holds only the trips that completed before a channel closed.
struct RoundTrips {
    std::vector<double> micros;
    std::size_t refused = 0;
    bool broken = false;
};

// Only one request is outstanding at a time, so the next DirectResponse is taken as its reply.
// Timing starts before the send, so queueing on the command channel is included.
asio::awaitable<RoundTrips> time_round_trips(p2p::rt::Sender<NodeCommand> commands,
                                             p2p::rt::Receiver<NodeEvent>& events, p2p::PeerId to,
                                             std::size_t count) {
    RoundTrips out;
    out.micros.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        NodeCommand command = direct_command(to, i);
        auto start = Clock::now();
        // False means the command channel is closed.
        bool queued = co_await commands.send(std::move(command));
        if (!queued) {
            out.broken = true;
            co_return out;
        }
        auto response = co_await next_response(events);
        auto took = std::chrono::duration<double, std::micro>(Clock::now() - start).count();
        if (!response) {
            out.broken = true;
            co_return out;
        }
        // A refused trip is still timed. main aborts afterwards if any trip was refused.
        if (!is_accepted(*response)) ++out.refused;
        out.micros.push_back(took);
    }
    co_return out;
}

// Only queues the commands; replies are counted by count_replies, which runs alongside on the same
// io_context.
asio::awaitable<bool> send_burst(p2p::rt::Sender<NodeCommand> commands, p2p::PeerId to, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
        NodeCommand command = direct_command(to, i);
        bool queued = co_await commands.send(std::move(command));
        if (!queued) co_return false;
    }
    co_return true;
}

// Kept outside the coroutine's result so that main can report progress even when the future never
// becomes ready.
std::atomic<std::size_t> burst_replies{0};  // progress, for the report on a time-out

// `last` marks when the final reply arrived, or when the channel closed. It ends the throughput
// interval.
struct BurstReplies {
    std::size_t accepted = 0;
    std::size_t refused = 0;
    Clock::time_point last;

    std::size_t total() const { return accepted + refused; }
    void tally(const vorn::DmResponse& response) {
        if (is_accepted(response))
            ++accepted;
        else
            ++refused;
        burst_replies.fetch_add(1, std::memory_order_relaxed);
    }
};

// Stops after `count` replies or when the channel closes, so total() can fall short of `count`.
asio::awaitable<BurstReplies> count_replies(p2p::rt::Receiver<NodeEvent>& events, std::size_t count) {
    BurstReplies out;
    while (out.total() < count) {
        auto response = co_await next_response(events);
        if (!response) break;
        out.tally(*response);
    }
    out.last = Clock::now();
    co_return out;
}

// Keeps at most `window` requests outstanding: one more is sent per reply.
asio::awaitable<BurstReplies> windowed_burst(p2p::rt::Sender<NodeCommand> commands,
                                             p2p::rt::Receiver<NodeEvent>& events, p2p::PeerId to,
                                             std::size_t count, std::size_t window) {
    BurstReplies out;
    std::size_t sent = 0;
    // The window is filled first. For example, window 64 and count 10000 send indices 0 to 63;
    // after that, each reply releases the next index until all 10000 are sent.
    for (; sent < std::min(window, count); ++sent) {
        NodeCommand command = direct_command(to, sent);
        if (!co_await commands.send(std::move(command))) co_return out;
    }
    while (out.total() < count) {
        auto response = co_await next_response(events);
        if (!response) break;
        out.tally(*response);
        if (sent < count) {
            NodeCommand command = direct_command(to, sent++);
            // A closed command channel ends the burst early, returning fewer replies than
            // requested.
            if (!co_await commands.send(std::move(command))) break;
        }
    }
    out.last = Clock::now();
    co_return out;
}

template <class T>
T wait_or_give_up(std::future<T>& f, std::chrono::seconds limit, const char* what) {
    // On time-out the process exits. Otherwise get returns the coroutine's result, or rethrows an
    // exception that escaped it.
    if (f.wait_for(limit) != std::future_status::ready) give_up(what);
    return f.get();
}

// Index floor(q × (n − 1)). With 2000 samples and q = 0.99 this is floor(1979.01), which is index
// 1979. The vector must not be empty.
double percentile(const std::vector<double>& sorted, double q) {
    auto at = static_cast<std::size_t>(q * static_cast<double>(sorted.size() - 1));
    return sorted[at];
}

}  // namespace

int main(int argc, char** argv) {
    // Text that does not parse yields 0, which the check below rejects for the two counts. For the
    // window, 0 selects the unbounded burst.
    std::size_t round_trips = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 2000;
    std::size_t burst = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 10000;
    // 0 (no window): the whole burst at once; requests over the per-connection
    // stream limit wait in the request-response member's queue.
    std::size_t window = argc > 3 ? std::strtoul(argv[3], nullptr, 10) : 64;
    if (round_trips == 0 || burst == 0) give_up("counts must be positive");

    auto net = vorn::test::NodeNet::isolated();
    if (!net) give_up("needs root for a private network namespace");
    auto& sender = net->start();
    auto& receiver = net->start();
    if (!net->connect(sender, receiver)) give_up("the nodes did not connect");
    // From here on the application's filter: the node's INFO lines are not formatted.
    p2p::log::set_max_level(p2p::log::Level::Warn);

    // The bench's own application side, on a thread apart from the nodes' pool.
    sender.drained = false;
    receiver.drained = false;
    // Declared before `app`, so it is destroyed after the io_context; the coroutines hold it by
    // reference.
    auto sender_events = std::move(*sender.events);
    asio::io_context app;
    // The guard keeps run() from returning during the gaps when no coroutine is queued.
    auto work = asio::make_work_guard(app);
    std::thread app_thread([&] { app.run(); });
    std::atomic<std::size_t> direct_messages{0};
    asio::co_spawn(app, forward_direct_messages(std::move(*receiver.events), direct_messages), asio::detached);

    // The counter is cumulative over both phases. It waits up to 10 s for at least `expected`,
    // then requires exactly `expected`, so both a loss and a duplicate abort.
    auto wait_for_direct_messages = [&](std::size_t expected) {
        bool all = net->wait_for([&] { return direct_messages.load() >= expected; }, std::chrono::seconds(10));
        if (!all || direct_messages.load() != expected) give_up("direct messages lost or duplicated");
    };

    // use_future returns a std::future that is completed on the app thread when the coroutine
    // finishes.
    auto timed = asio::co_spawn(app, time_round_trips(sender.commands, sender_events, receiver.peer, round_trips),
                                asio::use_future);
    auto trips = wait_or_give_up(timed, kRoundTripLimit, "round trips timed out");
    if (trips.broken) give_up("a channel closed during the round trips");
    if (trips.refused) give_up("a round trip was refused");
    wait_for_direct_messages(round_trips);
    std::sort(trips.micros.begin(), trips.micros.end());
    std::printf("round trip, %zu sequential: p50 %.1f us, p99 %.1f us, max %.1f us\n", round_trips,
                percentile(trips.micros, 0.50), percentile(trips.micros, 0.99), trips.micros.back());

    auto start = Clock::now();
    std::future<BurstReplies> replies;
    if (window == 0) {
        // The reply counter is spawned before the sender so that it is already waiting when the
        // first reply comes.
        replies = asio::co_spawn(app, count_replies(sender_events, burst), asio::use_future);
        auto sent = asio::co_spawn(app, send_burst(sender.commands, receiver.peer, burst), asio::use_future);
        // A false result means the command channel closed while queuing.
        if (!wait_or_give_up(sent, kBurstLimit, "the burst could not be queued in time"))
            give_up("command channel closed");
    } else {
        replies = asio::co_spawn(app, windowed_burst(sender.commands, sender_events, receiver.peer, burst, window),
                                 asio::use_future);
    }
    // The 60 s reply limit starts only after queuing finished, which in the unbounded case may
    // itself have taken up to 60 s.
    if (replies.wait_for(kBurstLimit) != std::future_status::ready) {
        std::printf("burst: %zu replies, %zu DirectMessage of %zu requests\n", burst_replies.load(),
                    direct_messages.load() - round_trips, burst);
        give_up("burst replies timed out: requests lost");
    }
    auto counted = replies.get();
    // Both a refusal and a channel that closed early leave accepted below burst.
    if (counted.accepted != burst) give_up("a burst request was refused or lost");
    wait_for_direct_messages(round_trips + burst);
    // Measured from before the first request to the last reply.
    double seconds = std::chrono::duration<double>(counted.last - start).count();
    std::printf("sustained, %zu requests, window %zu: %.0f requests/s (%.3f s), %zu DirectMessage, %zu accepted\n", burst, window,
                static_cast<double>(burst) / seconds, seconds, direct_messages.load() - round_trips, counted.accepted);

    // stop makes run() return even though the work guard is still alive, so the join completes.
    app.stop();
    app_thread.join();
    net.reset();  // the nodes wake their channels' receivers, which live on `app`
    return 0;
}
