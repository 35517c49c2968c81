#include "bench/attack/latency_probe.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include <algorithm>

#include "p2p/runtime/task.hpp"

namespace attack_bench {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

namespace {

// Built outside the coroutines: braced aggregates there miscompile on g++ 12.
vorn::NodeCommand direct_request(const p2p::PeerId& to, std::size_t i) {
    vorn::DmRequest request;
    request.from = "probe";
    request.payload.assign(64, static_cast<std::uint8_t>(i));
    request.timestamp = static_cast<std::int64_t>(i);
    request.msg_type = "dm";
    return vorn::NodeCommand(vorn::SendDirect{to, std::move(request)});
}

// The next DirectResponse, accepted or not; false when the channel closed.
asio::awaitable<std::optional<bool>> next_response(p2p::rt::Receiver<vorn::NodeEvent>& events) {
    for (;;) {
        auto event = co_await events.receive();
        if (!event) co_return std::nullopt;
        if (auto* r = std::get_if<vorn::DirectResponse>(&*event))
            co_return r->response.accepted && r->response.status == 200;
    }
}

}  // namespace

LatencyProbe::LatencyProbe(BenchNode& node, p2p::PeerId target)
    : node_(node), target_(std::move(target)), work_(asio::make_work_guard(io_)), thread_([this] { io_.run(); }) {}

LatencyProbe::~LatencyProbe() {
    work_.reset();
    io_.stop();
    thread_.join();
}

void LatencyProbe::start(std::chrono::milliseconds gap) {
    millis_.clear();
    lost_ = 0;
    stopping_ = false;
    running_ = asio::co_spawn(io_, loop(gap), asio::use_future);
}

asio::awaitable<void> LatencyProbe::loop(std::chrono::milliseconds gap) {
    asio::steady_timer pause(co_await asio::this_coro::executor);
    for (std::size_t i = 0; !stopping_.load(); ++i) {
        auto command = direct_request(target_, i);
        auto sent = Clock::now();
        bool queued = co_await node_.commands.send(std::move(command));
        if (!queued) co_return;
        auto answer = co_await p2p::rt::with_timeout(next_response(node_.events), kProbeWait);
        if (answer && *answer && **answer)
            millis_.push_back(std::chrono::duration<double, std::milli>(Clock::now() - sent).count());
        else
            ++lost_;
        pause.expires_after(gap);
        co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
    }
}

LatencyFigures LatencyProbe::stop() {
    stopping_ = true;
    running_.wait();
    LatencyFigures out;
    out.answered = millis_.size();
    out.lost = lost_;
    if (!millis_.empty()) {
        std::sort(millis_.begin(), millis_.end());
        out.p50_ms = millis_[millis_.size() / 2];
        out.max_ms = millis_.back();
    }
    return out;
}

}  // namespace attack_bench
