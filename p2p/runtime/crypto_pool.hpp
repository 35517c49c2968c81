// A small process-wide pool of threads for CPU-bound work handed off by
// connections (sealing and opening bulk Noise frames). Jobs are fire and
// forget: each reports back on its own, so no connection thread ever waits.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace p2p::rt {

class CryptoPool {
public:
    using Job = std::function<void()>;

    // `threads` may be 0: every job then runs at once on the caller.
    explicit CryptoPool(std::size_t threads);
    // Runs the jobs still queued, then stops the threads.
    ~CryptoPool();
    CryptoPool(const CryptoPool&) = delete;
    CryptoPool& operator=(const CryptoPool&) = delete;

    // One pool for the process: a thread per core beyond the first, at most 4,
    // none on a single core.
    static CryptoPool& shared();

    std::size_t threads() const noexcept { return workers_.size(); }

    // Runs `job` on a pool thread, in submission order of start. The job must
    // not throw and must keep alive whatever it touches.
    void submit(Job job);

private:
    // Idle threads sleep at once: spinning a while first did not measurably
    // help bulk throughput here and costs other work its cores.
    void worker_loop();

    std::mutex mutex_;
    std::condition_variable work_ready_;
    std::deque<Job> queue_;
    std::size_t sleeping_ = 0;
    bool stopping_ = false;
    std::vector<std::thread> workers_;
};

}  // namespace p2p::rt
