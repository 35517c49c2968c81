// Hostile peers against a real node on loopback: the node runs in a child
// process (the program's node, settings and run time), each attack of
// bench/attack/ runs against it in turn, and a well-behaved peer's node sends
// it direct requests meanwhile. Reported per attack: what was sent, the node's
// resident memory before, at its peak and after the attacker left and the node
// settled, and the direct requests' latency. Needs root (a private network
// namespace holding only loopback). Exits non-zero when the node cannot be run.
//   attack_bench [settle seconds after each attack, default 5]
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

// The node's peak resident memory while it runs.
class PeakSampler {
public:
    explicit PeakSampler(pid_t pid) : thread_([this, pid] {
          while (!stop_) {
              if (auto kib = resident_kib(pid)) peak_ = std::max<std::size_t>(peak_, *kib);
              std::this_thread::sleep_for(std::chrono::milliseconds(20));
          }
      }) {}
    std::size_t stop() {
        stop_ = true;
        thread_.join();
        return peak_;
    }

private:
    std::atomic<bool> stop_{false};
    std::atomic<std::size_t> peak_{0};
    std::thread thread_;
};

struct Row {
    std::string name;
    AttackReport report;
    double seconds = 0;
    std::size_t before = 0, peak = 0, after = 0;  // KiB
    LatencyFigures latency;
};

double mib(std::size_t kib) { return static_cast<double>(kib) / 1024.0; }
double signed_mib(std::size_t to, std::size_t from) { return (static_cast<double>(to) - static_cast<double>(from)) / 1024.0; }

void print_row(const Row& r) {
    std::printf("| %s | %.1f MB, %zu conn | %.1f s | %.1f | %+.1f | %+.1f | %.1f / %.1f ms (%zu ok, %zu lost) | %s |\n",
                r.name.c_str(), static_cast<double>(r.report.bytes_sent) / 1e6, r.report.connections, r.seconds,
                mib(r.before), signed_mib(r.peak, r.before), signed_mib(r.after, r.before), r.latency.p50_ms,
                r.latency.max_ms, r.latency.answered, r.latency.lost, r.report.seen.c_str());
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    auto settle = std::chrono::seconds(argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 5);
    if (::geteuid() != 0) give_up("needs root for a private network namespace");
    if (!enter_loopback_namespace()) give_up("cannot make a network namespace with loopback up");

    auto target_keypair = p2p::Ed25519Keypair::generate();
    auto target_peer = p2p::PeerId::from_public_key(target_keypair.public_key());
    pid_t node_pid = fork_target(target_keypair, kTargetPort, kJoinedTopic);
    if (node_pid < 0) give_up("fork failed");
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

    std::printf("| attack | sent | took | RSS before (MiB) | peak (MiB) | after %llds (MiB) | direct requests p50 / max | what the node did |\n",
                static_cast<long long>(settle.count()));
    std::printf("|---|---|---|---|---|---|---|---|\n");
    {
        Row idle{"(no attack: idle node)", {}, 0, 0, 0, 0, {}};
        idle.before = resident_kib(node_pid).value_or(0);
        PeakSampler sampler(node_pid);
        probe.start();
        std::this_thread::sleep_for(kIdleProbe);
        idle.latency = probe.stop();
        idle.peak = sampler.stop();
        idle.after = resident_kib(node_pid).value_or(0);
        idle.seconds = std::chrono::duration<double>(kIdleProbe).count();
        print_row(idle);
    }
    for (auto& attack : attacks) {
        Row row{attack.name, {}, 0, 0, 0, 0, {}};
        row.before = resident_kib(node_pid).value_or(0);
        PeakSampler sampler(node_pid);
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
        row.after = resident_kib(node_pid).value_or(0);
        print_row(row);
        if (row.after == 0) give_up("the node is gone");
    }

    ::kill(node_pid, SIGKILL);
    ::waitpid(node_pid, nullptr, 0);
    std::_Exit(0);  // the well-behaved node may still be busy; nothing to tear down cleanly
}
