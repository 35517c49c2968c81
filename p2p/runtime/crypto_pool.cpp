// CryptoPool: one FIFO of jobs behind a mutex, threads that spin briefly then sleep.
#include "p2p/runtime/crypto_pool.hpp"

#include <algorithm>
#include <chrono>
#include <cstdlib>

namespace p2p::rt {

namespace {

// About 50 microseconds of looking before sleeping.
constexpr auto spin_time = std::chrono::microseconds(50);

void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#else
    std::this_thread::yield();
#endif
}

std::size_t default_threads() {
    if (const char* env = std::getenv("VORN_CRYPTO_THREADS")) return std::strtoul(env, nullptr, 10);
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
        const std::size_t queued = queued_.fetch_add(1, std::memory_order_relaxed) + 1;
        // A spinning thread takes the job without a wake-up; wake a sleeper
        // only for jobs beyond what the spinners will take.
        wake = sleeping_ > 0 && queued > spinning_.load(std::memory_order_relaxed);
    }
    if (wake) work_ready_.notify_one();
}

bool CryptoPool::spin_for_work() {
    spinning_.fetch_add(1, std::memory_order_relaxed);
    const auto until = std::chrono::steady_clock::now() + spin_time;
    bool found = false;
    for (int round = 0; !found; ++round) {
        found = queued_.load(std::memory_order_relaxed) > 0;
        if (!found && (round & 63) == 63 && std::chrono::steady_clock::now() >= until) break;
        cpu_relax();
    }
    spinning_.fetch_sub(1, std::memory_order_relaxed);
    return found;
}

void CryptoPool::worker_loop() {
    for (;;) {
        Job job;
        {
            std::unique_lock lock(mutex_);
            if (queue_.empty() && !stopping_) {
                lock.unlock();
                spin_for_work();
                lock.lock();
            }
            while (queue_.empty() && !stopping_) {
                ++sleeping_;
                work_ready_.wait(lock);
                --sleeping_;
            }
            if (queue_.empty()) return;  // stopping with nothing left
            job = std::move(queue_.front());
            queue_.pop_front();
            queued_.fetch_sub(1, std::memory_order_relaxed);
        }
        job();
    }
}

}  // namespace p2p::rt
