// NodeNet: the namespace, the thread pool, and each node's task on a strand of
// its own so that teardown can cancel it.
#include "tests/integration/node_support/node_net.hpp"

#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>

#include <cstring>
#include <future>

namespace vorn::test {

namespace asio = boost::asio;
using p2p::log::Level;

namespace {

// Passed with kLanes to Runtime::start in the constructor, so every NodeNet gets the same pool
// size and lane count.
constexpr int kPoolThreads = 4;
constexpr int kLanes = 2;  // connections placed on lanes, as in the program
// listening_port appends the ip and "/tcp/" to this prefix before matching a captured Info line.
constexpr std::string_view kListeningPrefix = "Listening on /ip4/";

// Reads the current flags with SIOCGIFFLAGS and writes them back with IFF_UP added, so other flags
// are kept. The write is skipped when the read failed, and any failure gives false.
bool bring_loopback_up() {
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    ifreq request{};
    // The request is zeroed and at most IFNAMSIZ-1 bytes are copied, so the name stays
    // NUL-terminated.
    std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
    bool ok = ::ioctl(fd, SIOCGIFFLAGS, &request) == 0;
    request.ifr_flags |= IFF_UP;
    ok = ok && ::ioctl(fd, SIOCSIFFLAGS, &request) == 0;
    ::close(fd);
    return ok;
}

// unshare moves only the calling thread into the new namespace; because of the &&, loopback is
// brought up only when unshare succeeded.
bool enter_fresh_namespace() { return ::unshare(CLONE_NEWNET) == 0 && bring_loopback_up(); }

bool enter_named_namespace(const std::string& name) {
    // /run/netns/<name> is where `ip netns add` keeps the namespace; the fd is closed right after
    // setns because joining does not depend on it staying open.
    int fd = ::open(("/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    bool joined = ::setns(fd, CLONE_NEWNET) == 0;
    ::close(fd);
    return joined;
}

// The port of a "Listening on /ip4/<ip>/tcp/<port>" line for `ip`, if it is one.
std::optional<std::uint16_t> listening_port(std::string_view message, const std::string& ip) {
    std::string prefix = std::string(kListeningPrefix) + ip + "/tcp/";
    if (message.substr(0, prefix.size()) != prefix) return std::nullopt;
    return static_cast<std::uint16_t>(std::stoul(std::string(message.substr(prefix.size()))));
}

// Scans the whole process-wide capture in order, so the lines of earlier nodes are included; start
// compares counts taken before and after spawning to find the new node's line.
std::vector<std::string> listening_lines(const std::string& ip) {
    std::vector<std::string> out;
    for (const auto& e : captured_logs().events())
        if (e.level == Level::Info && listening_port(e.message, ip)) out.push_back(e.message);
    return out;
}

// The node is taken by value, so the coroutine frame owns it for the whole run. The promise is
// shared so that the future returned by spawn stays fulfillable after spawn returns.
asio::awaitable<void> drive_node(NetworkNode node, std::uint16_t port,
                                 std::shared_ptr<std::promise<p2p::Result<void>>> result) {
    auto outcome = co_await node.run(port);
    result->set_value(std::move(outcome));
}

}  // namespace

// One per spawned node. The strand serialises that node's work; teardown emits cancel on the
// strand; the co_spawn completion handler fulfils ended.
struct NodeNet::Task {
    explicit Task(asio::io_context& io) : strand(asio::make_strand(io)) {}
    asio::strand<asio::io_context::executor_type> strand;
    asio::cancellation_signal cancel;
    std::promise<void> ended;
};

// Counts only events already moved into seen, so callers rely on wait_for or take_one having
// drained the channel first.
std::size_t RunningNode::count_discovered(const p2p::PeerId& other) const {
    std::size_t n = 0;
    for (const auto* e : all<PeerDiscovered>()) n += e->peer == other;
    return n;
}
std::size_t RunningNode::count_disconnected(const p2p::PeerId& other) const {
    std::size_t n = 0;
    for (const auto* e : all<PeerDisconnected>()) n += e->peer == other;
    return n;
}

// The lambda runs once, on the first call (the static is initialised thread-safely), and installs
// the sink at Debug; every later call returns that same sink.
p2p::log::CaptureSink& captured_logs() {
    static auto sink = [] {
        auto s = std::make_shared<p2p::log::CaptureSink>();
        p2p::log::install(s, Level::Debug);
        return s;
    }();
    return *sink;
}

// Exact match on level, network target and whole message, over everything captured since the
// process started, which includes lines from earlier tests.
std::size_t count_logs(Level level, std::string_view message) {
    std::size_t n = 0;
    for (const auto& e : captured_logs().events())
        n += e.level == level && e.target == kNetworkLogTarget && e.message == message;
    return n;
}

// Same as count_logs, but compares only the first prefix.size() characters of each message.
std::size_t count_logs_starting(Level level, std::string_view prefix) {
    std::size_t n = 0;
    for (const auto& e : captured_logs().events())
        n += e.level == level && e.target == kNetworkLogTarget && e.message.substr(0, prefix.size()) == prefix;
    return n;
}

std::unique_ptr<NodeNet> NodeNet::isolated() {
    // Without root the unshare would fail, so this returns before any thread is started.
    if (::geteuid() != 0) return nullptr;
    std::unique_ptr<NodeNet> net(new NodeNet(enter_fresh_namespace));
    if (!net->started()) return nullptr;
    return net;
}

std::unique_ptr<NodeNet> NodeNet::inside(const std::string& netns_name) {
    // There is no euid check here: a failed open or setns shows up as started() being false.
    std::unique_ptr<NodeNet> net(new NodeNet([netns_name] { return enter_named_namespace(netns_name); }));
    if (!net->started()) return nullptr;
    return net;
}

NodeNet::NodeNet(std::function<bool()> enter_namespace) {
    // Installs the capture before any node exists, so a node's first log lines are not lost.
    captured_logs();
    std::promise<bool> ready;
    auto entered = ready.get_future();
    // The run time's threads are started from a thread inside the namespace, so
    // they stay there.
    std::thread owner([this, enter_namespace, &ready] {
        if (!enter_namespace()) {
            ready.set_value(false);
            return;
        }
        // Opened while this thread is inside the namespace, so in_namespace can later join the
        // same one; thread-self is used because only this thread changed namespace.
        namespace_fd_ = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
        // The runtime's threads are created from this thread, so they inherit its namespace.
        auto runtime = p2p::rt::Runtime::start(kPoolThreads, kLanes);
        if (runtime) runtime_ = std::move(*runtime);
        // Set only after namespace_fd_ and runtime_ are written; the promise makes those writes
        // visible to the constructor thread once get() returns.
        ready.set_value(runtime_ != nullptr);
    });
    // The owner thread ends after join, and its namespace membership ends with it, while the
    // runtime threads it started stay in the namespace.
    started_ = entered.get() && namespace_fd_ >= 0;
    owner.join();
}

// For each task, cancel is emitted on the task's own strand so it does not run alongside the
// node's work. Each task then gets up to 10 seconds to finish, which bounds teardown at 10 s per
// node.
NodeNet::~NodeNet() {
    for (auto& task : tasks_) {
        auto ended = task->ended.get_future();
        asio::post(task->strand, [task] { task->cancel.emit(asio::cancellation_type::terminal); });
        ended.wait_for(std::chrono::seconds(10));
    }
    // The runtime is stopped only after every task has ended or timed out. tasks_ is cleared
    // before runtime_ is reset, so the strands are released before the runtime that owns their
    // io_context.
    if (runtime_) runtime_->stop();
    tasks_.clear();
    runtime_.reset();
    if (namespace_fd_ >= 0) ::close(namespace_fd_);
}

void NodeNet::in_namespace(const std::function<void()>& fn) {
    // fn is captured by reference, which holds only because of the join below. When setns fails,
    // fn is simply not run.
    std::thread inside([&] {
        if (::setns(namespace_fd_, CLONE_NEWNET) == 0) fn();
    });
    inside.join();
}

std::optional<p2p::Result<void>> NodeNet::run_on_port(std::uint16_t port, NodeOptions options) {
    auto outcome = spawn(port, std::move(options));
    // nullopt means run() is still going, as it is for a node that listens. Such a node stays in
    // tasks_ until teardown cancels it.
    if (outcome.wait_for(std::chrono::seconds(10)) != std::future_status::ready) return std::nullopt;
    return outcome.get();
}

std::future<p2p::Result<void>> NodeNet::spawn(std::uint16_t port, NodeOptions options) {
    auto keypair = options.keypair ? *options.keypair : p2p::Ed25519Keypair::generate();
    // In each pair, first is the sending end and second the receiving end: the node gets the event
    // sender and command receiver, and the test keeps the other two.
    auto events = p2p::rt::channel<NodeEvent>(options.event_capacity);
    auto commands = p2p::rt::channel<NodeCommand>(options.command_capacity);
    // port is recorded as requested (0 when called from start); start overwrites it with the port
    // the node reports.
    auto node = std::make_unique<RunningNode>(RunningNode{keypair, p2p::PeerId::from_public_key(keypair.public_key()),
                                                          port, p2p::Multiaddr(), std::move(commands.first),
                                                          std::move(events.second), {}});
    NodeIdentity identity{{}, keypair, node->peer};

    // The strand runs on the runtime's io_context, whose threads are inside the namespace.
    auto task = std::make_shared<Task>(runtime_->io());
    auto result = std::make_shared<std::promise<p2p::Result<void>>>();
    auto outcome = result->get_future();
    std::promise<bool> created;
    auto was_created = created.get_future();
    // Created on the pool, inside the namespace: mDNS and the listener open their sockets there.
    asio::post(task->strand, [&, task] {
        auto made = NetworkNode::create(task->strand, identity, port, std::move(events.first),
                                        std::move(commands.second), runtime_->lane_picker());
        if (!made) {
            created.set_value(false);
            return;
        }
        // The completion handler fulfils ended whether run finished, threw or was cancelled; the
        // destructor waits on that.
        asio::co_spawn(task->strand, drive_node(std::move(*made), port, result),
                       asio::bind_cancellation_slot(task->cancel.slot(),
                                                    [task](std::exception_ptr) { task->ended.set_value(); }));
        created.set_value(true);
    });
    // A failed create leaves the task out of tasks_, so teardown never waits for an ended that
    // would not come.
    if (!was_created.get()) throw std::runtime_error("NetworkNode::create failed");
    tasks_.push_back(task);
    // Each RunningNode lives on the heap behind a unique_ptr, so references returned by start stay
    // valid as more nodes are added.
    nodes_.push_back(std::move(node));
    return outcome;
}

RunningNode& NodeNet::start(NodeOptions options) {
    std::size_t before = listening_lines(options.listen_ip).size();
    std::string ip = options.listen_ip;
    auto outcome = spawn(0, std::move(options));
    RunningNode& node = *nodes_.back();
    std::vector<std::string> lines;
    bool listening = wait_for([&] {
        // A node that listens never returns from run().
        if (outcome.wait_for(std::chrono::seconds(0)) == std::future_status::ready)
            throw std::runtime_error("node stopped: " + outcome.get().error().describe());
        lines = listening_lines(ip);
        return lines.size() > before;
    });
    if (!listening) throw std::runtime_error("node did not report a listen address");
    // The dereference relies on listening_lines returning only lines that listening_port already
    // accepted.
    node.port = *listening_port(lines[before], ip);
    node.address = *p2p::Multiaddr::from_string("/ip4/" + ip + "/tcp/" + std::to_string(node.port) + "/p2p/" +
                                                 node.peer.to_base58());
    return node;
}

bool NodeNet::send(RunningNode& node, NodeCommand command) { return node.commands.try_send(command); }

// false when the application end was reset, or when try_receive yields something other than a
// NodeEvent (nothing queued, or the channel closed).
bool NodeNet::take_one(RunningNode& node) {
    if (!node.events) return false;
    auto next = node.events->try_receive();
    auto* event = std::get_if<NodeEvent>(&next);
    if (!event) return false;
    node.seen.push_back(std::move(*event));
    return true;
}

bool NodeNet::wait_for(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        // At most 1024 events are taken per node each round, so a busy node cannot keep done()
        // from being checked. Nodes with drained false are left for the test to read with
        // take_one.
        for (auto& node : nodes_)
            if (node->drained)
                for (int i = 0; i < 1024 && take_one(*node); ++i) {
            }
        if (done()) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        // Polls every 2 ms until the deadline.
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

bool NodeNet::connect(RunningNode& from, const RunningNode& to) {
    if (!send(from, NodeCommand(Dial{to.address}))) return false;
    // Succeeds if `from` has ever discovered `to`, including discoveries from before this dial.
    return wait_for([&] { return from.count_discovered(to.peer) > 0; });
}

}  // namespace vorn::test
