#include "bench/attack/target_process.hpp"

#include <signal.h>
#include <malloc.h>
#include <new>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <thread>

#include "bench/attack/bench_node.hpp"
#include "p2p/log/console_sink.hpp"
#include "p2p/log/log.hpp"

namespace attack_bench {

namespace {

// The application side of the node: takes every event and drops it.
boost::asio::awaitable<void> drop_events(p2p::rt::Receiver<vorn::NodeEvent> events) {
    for (;;) {
        auto event = co_await events.receive();
        if (!event) co_return;
    }
}

void report_heap(std::atomic<std::size_t>* heap_in_use) {
    for (;;) {
        struct mallinfo2 info = ::mallinfo2();
        heap_in_use->store(info.uordblks + info.hblkhd, std::memory_order_relaxed);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

[[noreturn]] void run_target(const p2p::Ed25519Keypair& keypair, std::uint16_t port, const std::string& topic,
                             std::atomic<std::size_t>* heap_in_use) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);  // never outlives the bench
    std::thread(report_heap, heap_in_use).detach();
    // The program's run time and log: a thread and a lane per core, console at "warn".
    const std::size_t threads = std::max(1u, std::thread::hardware_concurrency());
    auto runtime = p2p::rt::Runtime::start(threads, threads);
    if (!runtime) std::_Exit(2);
    p2p::log::install(p2p::log::make_console_sink(stderr, false), p2p::log::Level::Warn);
    auto node = launch_node(**runtime, keypair, port);
    if (!node) {
        std::fprintf(stderr, "target node: %s\n", node.error().describe().c_str());
        std::_Exit(2);
    }
    if (!node->commands.try_send(vorn::NodeCommand(vorn::Subscribe{topic}))) std::_Exit(2);
    boost::asio::co_spawn((*runtime)->io(), drop_events(std::move(node->events)), boost::asio::detached);
    for (;;) ::pause();
}

}  // namespace

TargetProcess fork_target(const p2p::Ed25519Keypair& keypair, std::uint16_t port, const std::string& topic) {
    void* shared = ::mmap(nullptr, sizeof(std::atomic<std::size_t>), PROT_READ | PROT_WRITE,
                          MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (shared == MAP_FAILED) return {};
    auto* heap_in_use = new (shared) std::atomic<std::size_t>(0);
    std::fflush(stdout);
    std::fflush(stderr);
    pid_t pid = ::fork();
    if (pid == 0) run_target(keypair, port, topic, heap_in_use);
    return TargetProcess{pid, heap_in_use};
}

std::optional<std::size_t> resident_kib(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string key;
    while (status >> key) {
        if (key == "VmRSS:") {
            std::size_t kib = 0;
            if (status >> kib) return kib;
            return std::nullopt;
        }
        status.ignore(1 << 16, '\n');
    }
    return std::nullopt;
}

}  // namespace attack_bench
