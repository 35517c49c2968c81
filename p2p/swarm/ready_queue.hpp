// The connections the swarm has to look at: each connection's event channel is
// polled with a waker of its own that puts the connection in this queue, so a
// poll of the swarm visits the connections with something pending, not all.
#pragma once

#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_set>

#include "p2p/runtime/waker.hpp"
#include "p2p/swarm/types.hpp"

namespace p2p::swarm {

// Thread-safe: connections wake from their own threads.
class ReadyQueue {
public:
    ReadyQueue();

    // Wakes that queue `connection` (once, however often they come before it is
    // taken) and then the swarm's waker.
    rt::Waker waker_for(ConnectionId connection) const;

    // Queues `connection` at the back unless it is queued already.
    void push(ConnectionId connection) const;
    std::optional<ConnectionId> pop() const;

    // The waker of the swarm's current poll.
    void set_waker(const rt::Waker& waker) const;

private:
    struct State {
        std::mutex mutex;
        std::deque<ConnectionId> queue;
        std::unordered_set<ConnectionId> queued;
        rt::Waker waker;
    };
    static void push_and_wake(State& state, ConnectionId connection);

    std::shared_ptr<State> state_;
};

}  // namespace p2p::swarm
