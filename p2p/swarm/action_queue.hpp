// The actions a behaviour has decided on but the swarm has not yet taken: a
// queue whose push wakes the swarm and whose poll hands out the oldest. Every
// behaviour keeps one instead of its own deque and waker.
#pragma once

#include <cstddef>
#include <deque>
#include <optional>
#include <utility>

#include "p2p/runtime/waker.hpp"
#include "p2p/swarm/behaviour.hpp"

namespace p2p::swarm {

template <class TEvent>
class ActionQueue {
public:
    void push(ToSwarm<TEvent> action) {
        actions_.push_back(std::move(action));
        waker_.wake();
    }
    void generate(TEvent event) { push(GenerateEvent<TEvent>{std::move(event)}); }
    void notify_handler(PeerId peer, std::optional<ConnectionId> connection, AnyValue command) {
        push(NotifyHandler{std::move(peer), connection, std::move(command)});
    }
    void dial(DialOpts opts) { push(Dial{std::move(opts)}); }

    // Keeps the swarm's waker for later pushes, then hands out the oldest action.
    std::optional<ToSwarm<TEvent>> poll(const PollContext& cx) {
        waker_ = cx.waker;
        if (actions_.empty()) return std::nullopt;
        auto action = std::move(actions_.front());
        actions_.pop_front();
        return action;
    }

    // Asks the swarm to poll again (for work the behaviour keeps outside the queue).
    void wake() const { waker_.wake(); }
    bool empty() const noexcept { return actions_.empty(); }
    std::size_t size() const noexcept { return actions_.size(); }

private:
    std::deque<ToSwarm<TEvent>> actions_;
    rt::Waker waker_;
};

}  // namespace p2p::swarm
