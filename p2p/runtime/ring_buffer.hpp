// A FIFO ring of values that grows on demand up to a fixed limit and then
// reuses its slots, so a busy channel stops allocating once it has warmed up.
#pragma once

#include <algorithm>
#include <cassert>
#include <cstddef>
#include <memory>
#include <optional>
#include <utility>

namespace p2p::rt::detail {

template <class T>
class RingBuffer {
public:
    explicit RingBuffer(std::size_t limit) : limit_(limit) {}

    std::size_t size() const noexcept { return size_; }
    bool empty() const noexcept { return size_ == 0; }
    std::size_t limit() const noexcept { return limit_; }

    // Callers check size() < limit() first.
    void push(T value) {
        assert(size_ < limit_);
        if (size_ == slots_count_) grow();
        slots_[(head_ + size_) % slots_count_].emplace(std::move(value));
        ++size_;
    }

    T pop() {
        assert(size_ > 0);
        std::optional<T>& slot = slots_[head_];
        T value = std::move(*slot);
        slot.reset();
        head_ = (head_ + 1) % slots_count_;
        --size_;
        return value;
    }

private:
    void grow() {
        std::size_t count = std::min(limit_, std::max<std::size_t>(16, slots_count_ * 2));
        auto bigger = std::make_unique<std::optional<T>[]>(count);
        for (std::size_t i = 0; i < size_; ++i)
            bigger[i].emplace(std::move(*slots_[(head_ + i) % slots_count_]));
        slots_ = std::move(bigger);
        slots_count_ = count;
        head_ = 0;
    }

    std::size_t limit_;
    std::unique_ptr<std::optional<T>[]> slots_;
    std::size_t slots_count_ = 0;
    std::size_t head_ = 0;
    std::size_t size_ = 0;
};

}  // namespace p2p::rt::detail
