// CryptoPool: one FIFO of jobs behind a mutex; idle threads sleep on a condition variable.
#include "p2p/runtime/crypto_pool.hpp"

#include <algorithm>

namespace p2p::rt {

namespace {

std::size_t default_threads() {
    // hardware_concurrency may report 0, so clamping to 1 keeps cores - 1 from wrapping. With 8
    // cores this gives min(7, 4) = 4 threads; with 1 core it gives 0.
    const std::size_t cores = std::max(1u, std::thread::hardware_concurrency());
    return std::min<std::size_t>(cores - 1, 4);
}

}  // namespace

CryptoPool::CryptoPool(std::size_t threads) {
    workers_.reserve(threads);
    for (std::size_t i = 0; i < threads; ++i) workers_.emplace_back([this] { worker_loop(); });
}

CryptoPool::~CryptoPool() {
    {
        std::lock_guard lock(mutex_);
        // Set under the mutex so that a worker between its empty-queue check and its wait cannot
        // miss the notify_all below.
        stopping_ = true;
    }
    work_ready_.notify_all();
    for (auto& t : workers_) t.join();
}

CryptoPool& CryptoPool::shared() {
    static CryptoPool pool(default_threads());
    return pool;
}

void CryptoPool::submit(Job job) {
    if (workers_.empty()) {
        job();
        return;
    }
    bool wake = false;
    {
        std::lock_guard lock(mutex_);
        queue_.push_back(std::move(job));
        // Workers change sleeping_ only while holding this mutex, so skipping the notify leaves no
        // job unseen.
        wake = sleeping_ > 0;
    }
    if (wake) work_ready_.notify_one();
}

void CryptoPool::worker_loop() {
    for (;;) {
        Job job;
        {
            std::unique_lock lock(mutex_);
            while (queue_.empty() && !stopping_) {
                ++sleeping_;
                work_ready_.wait(lock);
                --sleeping_;
            }
            if (queue_.empty()) return;  // stopping with nothing left
            job = std::move(queue_.front());
            queue_.pop_front();
        }
        // Runs unlocked, so other workers keep taking jobs meanwhile.
        job();
    }
}

}  // namespace p2p::rt
