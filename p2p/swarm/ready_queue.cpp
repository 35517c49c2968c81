/*
 * Queues ready connections behind a mutex: the deque keeps arrival order and the set keeps each
 * connection in it at most once. The waker made per connection queues its connection and then
 * wakes the swarm's current waker; pop takes them oldest first.
 */
#include "p2p/swarm/ready_queue.hpp"

namespace p2p::swarm {

ReadyQueue::ReadyQueue() : state_(std::make_shared<State>()) {}

void ReadyQueue::push_and_wake(State& state, ConnectionId connection) {
    rt::Waker waker;
    {
        std::lock_guard lock(state.mutex);
        // Already queued: the swarm has been woken for it, so there is no second wake.
        if (!state.queued.insert(connection).second) return;
        state.queue.push_back(connection);
        waker = state.waker;
    }
    // The waker is copied under the lock and woken after releasing it, so the wake never runs with
    // the mutex held.
    waker.wake();
}

rt::Waker ReadyQueue::waker_for(ConnectionId connection) const {
    // Weak: a connection's channel may outlive the swarm by a little.
    return rt::Waker::from_function([weak = std::weak_ptr<State>(state_), connection] {
        // Once the queue is gone, a late wake does nothing.
        if (auto state = weak.lock()) push_and_wake(*state, connection);
    });
}

void ReadyQueue::push(ConnectionId connection) const {
    std::lock_guard lock(state_->mutex);
    if (state_->queued.insert(connection).second) state_->queue.push_back(connection);
}

std::optional<ConnectionId> ReadyQueue::pop() const {
    std::lock_guard lock(state_->mutex);
    if (state_->queue.empty()) return std::nullopt;
    ConnectionId connection = state_->queue.front();
    state_->queue.pop_front();
    state_->queued.erase(connection);
    return connection;
}

void ReadyQueue::set_waker(const rt::Waker& waker) const {
    std::lock_guard lock(state_->mutex);
    if (!state_->waker.same_as(waker)) state_->waker = waker;
}

}  // namespace p2p::swarm
