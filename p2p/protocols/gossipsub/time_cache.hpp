// A set whose entries expire a fixed time after insertion (seen-message ids,
// ids of our own messages). Expired entries are dropped as time moves on; past
// `capacity` entries the oldest goes first.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <limits>
#include <unordered_map>
#include <utility>

namespace p2p::gossipsub {

using Clock = std::chrono::steady_clock;

template <class Key>
class TimeCache {
public:
    explicit TimeCache(Clock::duration ttl, std::size_t capacity = std::numeric_limits<std::size_t>::max())
        : ttl_(ttl), capacity_(capacity) {}

    // True when `key` was not there yet; an existing entry keeps its expiry.
    bool insert(const Key& key, Clock::time_point now) {
        expire(now);
        auto [it, inserted] = entries_.try_emplace(key, now + ttl_);
        if (!inserted) return false;
        order_.emplace_back(now + ttl_, key);
        while (order_.size() > capacity_) {
            entries_.erase(order_.front().second);
            order_.pop_front();
        }
        return true;
    }
    bool contains(const Key& key, Clock::time_point now) {
        expire(now);
        return entries_.contains(key);
    }
    std::size_t size() const { return entries_.size(); }

    void expire(Clock::time_point now) {
        while (!order_.empty() && order_.front().first <= now) {
            entries_.erase(order_.front().second);
            order_.pop_front();
        }
    }

private:
    Clock::duration ttl_;
    std::size_t capacity_;
    std::unordered_map<Key, Clock::time_point> entries_;
    std::deque<std::pair<Clock::time_point, Key>> order_;  // by expiry, as ttl is fixed
};

}  // namespace p2p::gossipsub
