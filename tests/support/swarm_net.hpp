// A small harness for swarm tests: ephemeral nodes on 127.0.0.1 port 0 in one
// io_context on the test thread, polled until a condition holds, each wait
// bounded (10 s unless told).
#pragma once

#include <boost/asio/io_context.hpp>

#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "p2p/crypto/keys.hpp"
#include "p2p/noise/identity.hpp"
#include "p2p/swarm/swarm.hpp"

namespace vorn_test {

template <class TBehaviour>
struct SwarmNode {
    using SwarmT = p2p::swarm::Swarm<TBehaviour>;
    using EventT = typename SwarmT::SwarmEventT;

    p2p::Ed25519Keypair keypair;
    p2p::PeerId peer;
    std::unique_ptr<SwarmT> swarm;
    std::optional<p2p::Multiaddr> address;
    std::deque<EventT> events;  // every swarm event, in order

    TBehaviour& behaviour() { return swarm->behaviour(); }

    // Behaviour events of one kind seen so far.
    template <class T, class Fn>
    std::size_t count(Fn&& pred) const {
        std::size_t n = 0;
        for (const auto& e : events)
            if (auto* b = std::get_if<p2p::swarm::event::Behaviour<typename TBehaviour::Event>>(&e))
                if (auto* t = std::get_if<T>(&b->event); t && pred(*t)) ++n;
        return n;
    }
    bool connected_to(const p2p::PeerId& other) const { return swarm->is_connected(other); }
};

class SwarmNet {
public:
    SwarmNet() = default;
    SwarmNet(const SwarmNet&) = delete;
    ~SwarmNet() {
        // Swarms go before the io_context whose timers and sockets they hold.
        teardown_.clear();
        for (int i = 0; i < 100 && io_.poll() > 0; ++i) {
        }
    }

    boost::asio::io_context& io() { return io_; }

    // A listening node; `make` builds its behaviour from the node's key pair.
    template <class TBehaviour>
    SwarmNode<TBehaviour>& add(std::function<std::unique_ptr<TBehaviour>(const p2p::Ed25519Keypair&)> make,
                               p2p::swarm::SwarmConfig config = default_config()) {
        auto node = std::make_shared<SwarmNode<TBehaviour>>(
            SwarmNode<TBehaviour>{p2p::Ed25519Keypair::generate(), p2p::PeerId::random(), nullptr, std::nullopt, {}});
        node->peer = p2p::PeerId::from_public_key(node->keypair.public_key());
        auto noise = p2p::noise::NoiseIdentity::generate(node->keypair);
        if (!noise) throw std::runtime_error("noise identity: " + noise.error().describe());
        p2p::swarm::UpgradeConfig upgrade{std::make_shared<p2p::noise::NoiseIdentity>(std::move(*noise)), {}};
        node->swarm = std::make_unique<typename SwarmNode<TBehaviour>::SwarmT>(
            io_.get_executor(), node->peer, std::move(upgrade), config, make(node->keypair));
        auto listen = node->swarm->listen_on(*p2p::Multiaddr::from_string("/ip4/127.0.0.1/tcp/0"));
        if (!listen) throw std::runtime_error("listen: " + listen.error().describe());
        auto* raw = node.get();
        pollers_.push_back([raw]() {
            bool any = false;
            while (auto e = raw->swarm->poll_next(p2p::rt::Waker())) {
                if (auto* a = std::get_if<p2p::swarm::event::NewListenAddr>(&*e)) raw->address = a->address;
                raw->events.push_back(std::move(*e));
                any = true;
            }
            return any;
        });
        teardown_.push_back(node);
        if (!drive([raw] { return raw->address.has_value(); })) throw std::runtime_error("no listen address");
        return *raw;
    }

    static p2p::swarm::SwarmConfig default_config() {
        p2p::swarm::SwarmConfig config;
        // Tests look at connections after their streams ended.
        config.idle_connection_timeout = std::chrono::seconds(30);
        return config;
    }

    // Polls every node and runs ready work until `done` holds or `limit` passes.
    template <class Pred>
    bool drive(Pred done, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        auto deadline = std::chrono::steady_clock::now() + limit;
        for (;;) {
            bool progressed = false;
            for (auto& poll : pollers_) progressed = poll() || progressed;
            if (done()) return true;
            if (std::chrono::steady_clock::now() >= deadline) return false;
            if (progressed) {
                io_.poll();
            } else {
                io_.run_one_for(std::chrono::milliseconds(5));
            }
            io_.restart();
        }
    }

    template <class A, class B>
    bool connect(SwarmNode<A>& from, SwarmNode<B>& to) {
        auto dial = from.swarm->dial(p2p::swarm::DialOpts::to_address(*to.address));
        if (!dial) return false;
        return drive([&] { return from.connected_to(to.peer) && to.connected_to(from.peer); });
    }

private:
    boost::asio::io_context io_;
    std::vector<std::function<bool()>> pollers_;
    std::vector<std::shared_ptr<void>> teardown_;
};

}  // namespace vorn_test
