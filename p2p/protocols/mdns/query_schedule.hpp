// When an interface sends its next query: at once when it comes up, then after
// a gap that starts small and doubles until it reaches the query interval, so a
// new interface finds its neighbours quickly without flooding the link later.
#pragma once

#include <algorithm>
#include <chrono>

namespace p2p::mdns {

class QuerySchedule {
public:
    using Duration = std::chrono::steady_clock::duration;

    QuerySchedule(Duration first_gap, Duration interval) : gap_(std::min(first_gap, interval)), interval_(interval) {}

    // The wait after the query just sent.
    Duration next_gap() {
        const Duration gap = gap_;
        gap_ = std::min(gap_ * 2, interval_);
        return gap;
    }

private:
    Duration gap_;
    Duration interval_;
};

}  // namespace p2p::mdns
