// Hostile peers against a real node on loopback: the node runs in a child
// process (the program's node, settings and run time), each attack of
// bench/attack/ runs against it in turn, and a well-behaved peer's node sends
// it direct requests meanwhile. Reported per attack: what was sent, the node's
// resident memory before, at its peak and after the attacker left and the node
// settled, and the direct requests' latency. Needs root (a private network
// namespace holding only loopback). Exits non-zero when the node cannot be run.
//   attack_bench [settle seconds after each attack, default 5] [only attacks whose name holds this]
#include <net/if.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "bench/attack/attacks.hpp"
#include "bench/attack/latency_probe.hpp"
#include "bench/attack/target_process.hpp"
#include "p2p/log/console_sink.hpp"
#include "p2p/log/log.hpp"

using namespace attack_bench;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::uint16_t kTargetPort = 4101;
constexpr std::uint16_t kProbePort = 4102;
constexpr const char* kJoinedTopic = "bench-room";
constexpr auto kIdleProbe = std::chrono::seconds(3);

[[noreturn]] void give_up(const char* why) {
    std::fflush(stdout);
    std::fprintf(stderr, "attack_bench: %s\n", why);
    std::_Exit(1);
}

bool enter_loopback_namespace() {
    if (::unshare(CLONE_NEWNET) != 0) return false;
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    ifreq request{};
    std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
    bool up = ::ioctl(fd, SIOCGIFFLAGS, &request) == 0;
    request.ifr_flags |= IFF_UP;
    up = up && ::ioctl(fd, SIOCSIFFLAGS, &request) == 0;
    ::close(fd);
    return up;
}

bool wait_listening(tcp::endpoint at, std::chrono::seconds limit) {
    asio::io_context io;
    auto deadline = Clock::now() + limit;
    while (Clock::now() < deadline) {
        tcp::socket socket(io);
        boost::system::error_code ec;
        socket.connect(at, ec);
        if (!ec) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

bool wait_connected(BenchNode& node, const p2p::PeerId& to, std::chrono::seconds limit) {
    auto deadline = Clock::now() + limit;
    while (Clock::now() < deadline) {
        auto next = node.events.try_receive();
        if (auto* event = std::get_if<vorn::NodeEvent>(&next)) {
            if (auto* found = std::get_if<vorn::PeerDiscovered>(event); found && found->peer == to) return true;
            continue;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

// The node's memory, in bytes: resident, and heap in use.
struct Memory {
    std::size_t resident = 0;
    std::size_t heap = 0;
};

Memory measure(const TargetProcess& node) {
    return Memory{resident_kib(node.pid).value_or(0) * 1024, node.heap_in_use->load(std::memory_order_relaxed)};
}

// The node's peak memory while it runs.
class PeakSampler {
public:
    explicit PeakSampler(const TargetProcess& node) : thread_([this, node] {
          while (!stop_) {
              Memory now = measure(node);
              peak_.resident = std::max(peak_.resident, now.resident);
              peak_.heap = std::max(peak_.heap, now.heap);
              std::this_thread::sleep_for(std::chrono::milliseconds(20));
          }
      }) {}
    Memory stop() {
        stop_ = true;
        thread_.join();
        return peak_;
    }

private:
    std::atomic<bool> stop_{false};
    Memory peak_;  // the sampling thread's until stop()
    std::thread thread_;
};

struct Row {
    std::string name;
    AttackReport report;
    double seconds = 0;
    Memory before, peak, after;
    LatencyFigures latency;
};

double mib(std::size_t bytes) { return static_cast<double>(bytes) / (1024.0 * 1024.0); }
double grown(std::size_t to, std::size_t from) { return mib(to) - mib(from); }

void print_row(const Row& r) {
    std::printf("| %s | %.1f MB, %zu conn, %.1f s | %.1f / %+.1f / %+.1f | %.1f / %+.1f / %+.1f | %.1f / %.1f ms (%zu, %zu lost) | %s |\n",
                r.name.c_str(), static_cast<double>(r.report.bytes_sent) / 1e6, r.report.connections, r.seconds,
                mib(r.before.resident), grown(r.peak.resident, r.before.resident),
                grown(r.after.resident, r.before.resident), mib(r.before.heap), grown(r.peak.heap, r.before.heap),
                grown(r.after.heap, r.before.heap), r.latency.p50_ms, r.latency.max_ms, r.latency.answered,
                r.latency.lost, r.report.seen.c_str());
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    auto settle = std::chrono::seconds(argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 5);
    std::string only = argc > 2 ? argv[2] : "";
    if (::geteuid() != 0) give_up("needs root for a private network namespace");
    if (!enter_loopback_namespace()) give_up("cannot make a network namespace with loopback up");

    auto target_keypair = p2p::Ed25519Keypair::generate();
    auto target_peer = p2p::PeerId::from_public_key(target_keypair.public_key());
    TargetProcess node = fork_target(target_keypair, kTargetPort, kJoinedTopic);
    if (node.pid < 0) give_up("fork failed");
    tcp::endpoint target_at(asio::ip::make_address("127.0.0.1"), kTargetPort);
    if (!wait_listening(target_at, std::chrono::seconds(20))) give_up("the node does not listen");

    auto runtime = p2p::rt::Runtime::start(2, 2);
    if (!runtime) give_up("no run time");
    p2p::log::install(p2p::log::make_console_sink(stderr, false), p2p::log::Level::Warn);
    auto probe_node = launch_node(**runtime, p2p::Ed25519Keypair::generate(), kProbePort);
    if (!probe_node) give_up("the well-behaved node did not start");
    auto address = p2p::Multiaddr::from_string("/ip4/127.0.0.1/tcp/" + std::to_string(kTargetPort) + "/p2p/" +
                                               target_peer.to_base58());
    if (!probe_node->commands.try_send(vorn::NodeCommand(vorn::Dial{*address}))) give_up("dial not queued");
    if (!wait_connected(*probe_node, target_peer, std::chrono::seconds(20))) give_up("the well-behaved node did not connect");

    LatencyProbe probe(*probe_node, target_peer);
    Target target{target_at, kJoinedTopic};
    std::vector<Attack> attacks;
    for (auto group : {yamux_attacks, connection_attacks, gossip_attacks, kad_attacks})
        for (auto& attack : group()) attacks.push_back(std::move(attack));

    std::printf("| attack | sent | resident MiB: before / peak / after %llds | heap MiB: before / peak / after | direct requests p50 / max (answered) | what the node did |\n",
                static_cast<long long>(settle.count()));
    std::printf("|---|---|---|---|---|---|\n");
    {
        Row idle{"(no attack: idle node)", {}, 0, {}, {}, {}, {}};
        idle.before = measure(node);
        PeakSampler sampler(node);
        probe.start();
        std::this_thread::sleep_for(kIdleProbe);
        idle.latency = probe.stop();
        idle.peak = sampler.stop();
        idle.after = measure(node);
        idle.seconds = std::chrono::duration<double>(kIdleProbe).count();
        print_row(idle);
    }
    for (auto& attack : attacks) {
        if (attack.name.find(only) == std::string::npos) continue;
        Row row{attack.name, {}, 0, {}, {}, {}, {}};
        row.before = measure(node);
        PeakSampler sampler(node);
        {
            HostilePeer peer(target_at);
            probe.start();
            auto start = Clock::now();
            row.report = attack.run(peer, target);
            row.seconds = std::chrono::duration<double>(Clock::now() - start).count();
            row.latency = probe.stop();
        }  // the attacker leaves
        std::this_thread::sleep_for(settle);
        row.peak = sampler.stop();
        row.after = measure(node);
        print_row(row);
        if (row.after.resident == 0) give_up("the node is gone");
    }

    ::kill(node.pid, SIGKILL);
    ::waitpid(node.pid, nullptr, 0);
    std::_Exit(0);  // the well-behaved node may still be busy; nothing to tear down cleanly
}
