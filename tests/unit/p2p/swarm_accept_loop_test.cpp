// The accept loop itself when accept fails for lack of descriptors: it pauses
// instead of spinning, says so once per episode, and takes connections again as
// soon as accept works. The failing accept is a stand-in behind the loop's
// source seam; the connections taken afterwards are real loopback ones.
#include <gtest/gtest.h>

#include <boost/asio.hpp>

#include <cerrno>
#include <chrono>
#include <memory>

#include "p2p/crypto/keys.hpp"
#include "p2p/log/capture_sink.hpp"
#include "p2p/log/targets.hpp"
#include "p2p/noise/identity.hpp"
#include "p2p/runtime/task.hpp"
#include "p2p/swarm/accept_loop.hpp"

namespace {

namespace asio = boost::asio;
namespace sw = p2p::swarm;
using namespace std::chrono_literals;
using tcp = asio::ip::tcp;

struct Exhaustion {
    bool out_of_descriptors = false;
    std::size_t attempts = 0;
};

asio::awaitable<p2p::Result<p2p::transport::TcpConnection>> accept_unless_exhausted(
    std::shared_ptr<Exhaustion> exhaustion, std::shared_ptr<tcp::acceptor> acceptor, asio::any_io_executor executor) {
    ++exhaustion->attempts;
    // As a full descriptor table makes accept fail: at once, the caller left queued.
    if (exhaustion->out_of_descriptors)
        co_return p2p::fail(boost::system::error_code(EMFILE, boost::system::system_category()));
    co_return co_await p2p::transport::accept_tcp(*acceptor, std::move(executor));
}

class AcceptLoopUnderExhaustion : public ::testing::Test {
protected:
    AcceptLoopUnderExhaustion() {
        auto keypair = p2p::Ed25519Keypair::generate();
        auto noise = p2p::noise::NoiseIdentity::generate(keypair);
        if (!noise) throw std::runtime_error(noise.error().describe());
        auto [etx, erx] = p2p::rt::channel<sw::ListenerEvent>(16);
        auto [dtx, drx] = p2p::rt::channel<sw::FinishedUpgrade>(16);
        events_.emplace(std::move(erx));
        done_.emplace(std::move(drx));
        context_ = std::make_shared<const sw::AcceptContext>(
            sw::AcceptContext{std::make_shared<const sw::UpgradeConfig>(sw::UpgradeConfig{
                                  std::make_shared<const p2p::noise::NoiseIdentity>(std::move(*noise)), {}}),
                              std::move(etx),
                              std::move(dtx),
                              std::make_shared<std::atomic<sw::ConnectionId>>(1),
                              // The callers never speak: their upgrades end soon, as timed out.
                              200ms,
                              {},
                              [ex = io_.get_executor()] { return asio::any_io_executor(ex); },
                              std::make_shared<sw::IncomingLimiter>(sw::ConnectionLimits{})});
        p2p::log::install(sink_, p2p::log::Level::Debug);
    }
    ~AcceptLoopUnderExhaustion() override { p2p::log::install(nullptr, p2p::log::Level::Off); }

    void start() {
        sw::AcceptSource source;
        source.accept = [exhaustion = exhaustion_, acceptor = acceptor_](asio::any_io_executor ex) {
            return accept_unless_exhausted(exhaustion, acceptor, std::move(ex));
        };
        source.is_open = [acceptor = acceptor_] { return acceptor->is_open(); };
        p2p::rt::spawn_detached(io_, sw::accept_loop(1, {}, std::move(source), context_), p2p::log::target::kSwarm);
    }

    // Runs the loop for `span` of wall time.
    void run_for(std::chrono::milliseconds span) {
        io_.restart();
        io_.run_for(span);
    }

    // Connects a caller (it waits in the kernel's queue until accepted).
    void connect_caller() {
        callers_.emplace_back(io_);
        callers_.back().connect(acceptor_->local_endpoint());
    }

    // The next listener event, waiting at most `limit`.
    std::optional<sw::ListenerEvent> next_event(std::chrono::milliseconds limit = 5s) {
        auto got = std::make_shared<std::optional<sw::ListenerEvent>>();
        auto receive = [this, got]() -> asio::awaitable<void> {
            if (auto e = co_await events_->receive()) *got = std::move(*e);
        };
        p2p::rt::spawn_detached(io_, receive(), p2p::log::target::kSwarm);
        const auto deadline = std::chrono::steady_clock::now() + limit;
        io_.restart();
        while (!*got && std::chrono::steady_clock::now() < deadline) io_.run_one_for(50ms);
        return std::move(*got);
    }

    std::size_t lines(p2p::log::Level level, std::string_view starting) {
        std::size_t n = 0;
        for (const auto& e : sink_->events())
            n += e.level == level && e.target == p2p::log::target::kSwarm && e.message.starts_with(starting);
        return n;
    }

    asio::io_context io_;
    std::shared_ptr<tcp::acceptor> acceptor_ =
        std::make_shared<tcp::acceptor>(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    std::shared_ptr<Exhaustion> exhaustion_ = std::make_shared<Exhaustion>();
    std::shared_ptr<const sw::AcceptContext> context_;
    std::optional<p2p::rt::Receiver<sw::ListenerEvent>> events_;
    std::optional<p2p::rt::Receiver<sw::FinishedUpgrade>> done_;
    std::shared_ptr<p2p::log::CaptureSink> sink_ = std::make_shared<p2p::log::CaptureSink>();
    std::vector<tcp::socket> callers_;
};

TEST_F(AcceptLoopUnderExhaustion, PausesWarnsOncePerEpisodeAndAcceptsAgain) {
    // Pauses of 100, 200, 400, 800 ms: a handful of tries in 1.2 s, where a
    // loop that retried at once would make thousands.
    const std::size_t kMaxTriesPerEpisode = 8;
    exhaustion_->out_of_descriptors = true;
    start();
    for (int episode = 1; episode <= 2; ++episode) {
        SCOPED_TRACE(episode);
        if (episode > 1) {
            // The loop waits in accept; the next caller is taken, the try after it fails.
            exhaustion_->out_of_descriptors = true;
            connect_caller();
            auto taken = next_event();
            ASSERT_TRUE(taken);
            EXPECT_TRUE(std::holds_alternative<sw::ListenerEvent::Incoming>(taken->value));
        }
        exhaustion_->attempts = 0;
        connect_caller();
        run_for(1200ms);
        EXPECT_GE(exhaustion_->attempts, 2u);
        EXPECT_LE(exhaustion_->attempts, kMaxTriesPerEpisode);
        EXPECT_EQ(lines(p2p::log::Level::Warn, "accept on"), static_cast<std::size_t>(episode));

        // Descriptors are free again: the caller that waited is taken at the next try.
        exhaustion_->out_of_descriptors = false;
        auto incoming = next_event();
        ASSERT_TRUE(incoming);
        EXPECT_TRUE(std::holds_alternative<sw::ListenerEvent::Incoming>(incoming->value));
        EXPECT_EQ(lines(p2p::log::Level::Info, "accepting on"), static_cast<std::size_t>(episode));
    }
    EXPECT_EQ(lines(p2p::log::Level::Warn, "accept on"), 2u);

    // Closing the listener ends the loop, with one last event saying so.
    acceptor_->close();
    auto closed = next_event();
    ASSERT_TRUE(closed);
    EXPECT_TRUE(std::holds_alternative<sw::ListenerEvent::Closed>(closed->value));
}

}  // namespace
