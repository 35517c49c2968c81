// Runs one of our swarms for a test: a run time with a few threads and lanes
// (its connections go on the lanes unless the settings place them), the swarm
// driven on its own strand, its events queued for the test thread, and calls
// into the swarm made on that strand. Every wait is bounded.
#pragma once

#include <boost/asio.hpp>

#include <chrono>
#include <concepts>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "p2p/crypto/keys.hpp"
#include "p2p/noise/identity.hpp"
#include "p2p/runtime/runtime.hpp"
#include "p2p/swarm/swarm.hpp"

namespace vorn_test {

namespace asio = boost::asio;

// Settings for test swarms: connections stay until the test closes them, so
// that a slow machine cannot turn a wait into an idle close.
inline p2p::swarm::SwarmConfig test_swarm_config() {
    p2p::swarm::SwarmConfig config;
    config.idle_connection_timeout = std::chrono::seconds(30);
    return config;
}

template <class TBehaviour>
class SwarmHarness {
public:
    using Swarm = p2p::swarm::Swarm<TBehaviour>;
    using Event = typename Swarm::SwarmEventT;

    explicit SwarmHarness(std::unique_ptr<TBehaviour> behaviour, p2p::swarm::SwarmConfig config = {},
                          int threads = 4, int lanes = 2)
        : SwarmHarness(p2p::Ed25519Keypair::generate(), std::move(behaviour), config, threads, lanes) {}

    // With a given key pair, for behaviours that must know the local peer id.
    SwarmHarness(p2p::Ed25519Keypair keypair, std::unique_ptr<TBehaviour> behaviour,
                 p2p::swarm::SwarmConfig config = {}, int threads = 4, int lanes = 2)
        : keypair_(std::move(keypair)), runtime_(start_runtime(threads, lanes)), strand_(asio::make_strand(io())) {
        auto noise = p2p::noise::NoiseIdentity::generate(keypair_);
        p2p::swarm::UpgradeConfig upgrade{std::make_shared<const p2p::noise::NoiseIdentity>(std::move(*noise)), {}};
        peer_id_ = p2p::PeerId::from_public_key(keypair_.public_key());
        if (!config.connection_executor && runtime_->lane_count() > 0) config.connection_executor = runtime_->lane_picker();
        swarm_ = std::make_unique<Swarm>(runtime_->executor(), peer_id_, std::move(upgrade), config,
                                         std::move(behaviour));
        asio::co_spawn(strand_, drive(), asio::detached);
    }

    ~SwarmHarness() {
        stopping_ = true;
        runtime_->stop();
        // The swarm goes first; its connections and tasks go with the run time,
        // the last member to go.
        swarm_.reset();
    }

    const p2p::PeerId& peer_id() const { return peer_id_; }
    asio::io_context& io() { return runtime_->io(); }

    // Runs `fn(swarm)` on the swarm's strand and returns its result.
    template <class Fn>
    auto with_swarm(Fn fn) -> decltype(fn(std::declval<Swarm&>())) {
        using R = decltype(fn(std::declval<Swarm&>()));
        std::packaged_task<R()> task([&] { return fn(*swarm_); });
        auto fut = task.get_future();
        asio::post(strand_, [&task] { task(); });
        return fut.get();
    }

    // Listens on 127.0.0.1 with a system-chosen port; returns the address with /p2p.
    p2p::Multiaddr listen() {
        auto id = with_swarm([](Swarm& s) { return s.listen_on(*p2p::Multiaddr::from_string("/ip4/127.0.0.1/tcp/0")); });
        if (!id) throw std::runtime_error(id.error().describe());
        auto ev = wait_for([](const Event& e) { return std::holds_alternative<p2p::swarm::event::NewListenAddr>(e); });
        if (!ev) throw std::runtime_error("no listen address");
        return *std::get<p2p::swarm::event::NewListenAddr>(*ev).address.with_p2p(peer_id_);
    }

    // Waits for an event satisfying `pred`; earlier events stay queued.
    template <class Pred>
    std::optional<Event> wait_for(Pred pred, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        std::unique_lock lock(mutex_);
        auto deadline = std::chrono::steady_clock::now() + limit;
        for (;;) {
            for (auto it = events_.begin(); it != events_.end(); ++it) {
                if (pred(*it)) {
                    Event e = std::move(*it);
                    events_.erase(it);
                    return e;
                }
            }
            if (cv_.wait_until(lock, deadline) == std::cv_status::timeout) return std::nullopt;
        }
    }

    // Dials on the swarm's strand; the result of asking, not of connecting.
    p2p::Result<void> dial(p2p::swarm::DialOpts opts) {
        return with_swarm([&](Swarm& s) { return s.dial(std::move(opts)); });
    }

    // Dials `other` at its listen address and waits until both sides hold the connection.
    bool connect(SwarmHarness& other, const p2p::Multiaddr& other_address) {
        if (!dial(p2p::swarm::DialOpts::to_address(other_address))) return false;
        auto established_with = [](const p2p::PeerId& peer) {
            return [peer](const Event& e) {
                auto* c = std::get_if<p2p::swarm::event::ConnectionEstablished>(&e);
                return c && c->peer == peer;
            };
        };
        return wait_for(established_with(other.peer_id())) && other.wait_for(established_with(peer_id_));
    }

    // The next behaviour event of kind T that satisfies `pred`; other events stay queued.
    template <class T, class Pred>
        requires std::predicate<Pred&, const T&>
    std::optional<T> next_behaviour_event(Pred pred, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        using Wrapped = p2p::swarm::event::Behaviour<typename TBehaviour::Event>;
        auto e = wait_for(
            [&](const Event& e) {
                auto* b = std::get_if<Wrapped>(&e);
                if (!b) return false;
                auto* t = std::get_if<T>(&b->event);
                return t && pred(*t);
            },
            limit);
        if (!e) return std::nullopt;
        return std::get<T>(std::move(std::get<Wrapped>(*e).event));
    }
    template <class T>
    std::optional<T> next_behaviour_event(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        return next_behaviour_event<T>([](const T&) { return true; }, limit);
    }

private:
    asio::awaitable<void> drive() {
        while (!stopping_) {
            auto e = co_await swarm_->next();
            std::lock_guard lock(mutex_);
            events_.push_back(std::move(e));
            cv_.notify_all();
        }
    }

    static std::unique_ptr<p2p::rt::Runtime> start_runtime(int threads, int lanes) {
        auto runtime = p2p::rt::Runtime::start(static_cast<std::size_t>(threads), static_cast<std::size_t>(lanes));
        if (!runtime) throw std::runtime_error(runtime.error().describe());
        return std::move(*runtime);
    }

    p2p::Ed25519Keypair keypair_;
    p2p::PeerId peer_id_ = p2p::PeerId::random();
    std::unique_ptr<p2p::rt::Runtime> runtime_;
    asio::strand<asio::io_context::executor_type> strand_;
    std::unique_ptr<Swarm> swarm_;
    std::atomic<bool> stopping_{false};
    std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<Event> events_;
};

}  // namespace vorn_test
