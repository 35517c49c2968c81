// Drives one connection handler without a swarm: polls it, runs its coroutines
// on a private io_context, and collects the actions it asks for.
#pragma once

#include <boost/asio/io_context.hpp>

#include <chrono>
#include <deque>
#include <functional>
#include <vector>

#include "p2p/swarm/handler.hpp"

namespace vorn_test {

class HandlerDriver {
public:
    // `io` must outlive the handler (its timers live there), the handler this driver.
    HandlerDriver(boost::asio::io_context& io, p2p::swarm::ConnectionHandler& handler) : io_(io), handler_(handler) {}

    boost::asio::io_context& io() { return io_; }
    boost::asio::any_io_executor executor() { return io_.get_executor(); }

    // Polls and runs work until `done` holds or `limit` passes; true when it held.
    bool drive_until(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        auto deadline = std::chrono::steady_clock::now() + limit;
        p2p::swarm::HandlerContext cx{p2p::rt::Waker(), io_.get_executor()};
        for (;;) {
            while (auto action = handler_.poll(cx)) actions.push_back(std::move(*action));
            if (done()) return true;
            auto now = std::chrono::steady_clock::now();
            if (now >= deadline) return false;
            io_.restart();
            io_.run_one_for(std::min<std::chrono::steady_clock::duration>(deadline - now, std::chrono::milliseconds(20)));
        }
    }

    template <class T>
    std::vector<T*> events() {
        std::vector<T*> out;
        for (auto& a : actions)
            if (auto* n = std::get_if<p2p::swarm::NotifyBehaviour>(&a))
                if (auto* e = n->event.template get_if<T>()) out.push_back(e);
        return out;
    }

    template <class Variant, class Alt>
    std::vector<Alt*> events_of() {
        std::vector<Alt*> out;
        for (auto* v : events<Variant>())
            if (auto* e = std::get_if<Alt>(v)) out.push_back(e);
        return out;
    }

    std::vector<p2p::swarm::OpenStream*> opened() {
        std::vector<p2p::swarm::OpenStream*> out;
        for (auto& a : actions)
            if (auto* o = std::get_if<p2p::swarm::OpenStream>(&a)) out.push_back(o);
        return out;
    }

    std::deque<p2p::swarm::HandlerAction> actions;  // a deque: pointers to earlier actions stay valid

private:
    boost::asio::io_context& io_;
    p2p::swarm::ConnectionHandler& handler_;
};

}  // namespace vorn_test
