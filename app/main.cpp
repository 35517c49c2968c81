// VORN desktop program entry: builds the run time, the identity, the channels and
// the shared state, starts the long-running tasks and hands the main thread to the
// window shell.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include <boost/asio/io_context.hpp>

#include "app/events/forward_node_events.hpp"
#include "app/shell/desktop_shell.hpp"
#include "app/startup/bootstrap.hpp"
#include "app/startup/data_dir.hpp"
#include "app/startup/logging_setup.hpp"
#include "app/startup/network_node_start.hpp"
#include "app/startup/startup_failure.hpp"
#include "app/state/app_state.hpp"
#include "app/web_server/local_web_server.hpp"
#include "core/identity.hpp"
#include "core/network/node_behaviour.hpp"
#include "p2p/runtime/runtime.hpp"
#include "p2p/runtime/task.hpp"

namespace {

[[noreturn]] void end_process(int code) {
    std::fflush(stdout);
    std::fflush(stderr);
    // Tasks are never stopped: the process simply ends here.
    std::_Exit(code);
}

// A failed start-up step: its message and the cause on standard error, exit 101.
[[noreturn]] void fail_startup(const p2p::Error& error) {
    std::fprintf(stderr, "%s\n", error.describe().c_str());
    end_process(vorn::kStartupFailureExitCode);
}

}  // namespace

int main() {
    using namespace vorn;
    namespace asio = boost::asio;

    // 1. The multi-threaded run time: one io_context served by a thread pool, and
    // as many single-threaded lanes for the connections. It is never torn down.
    const std::size_t threads = std::max(1u, std::thread::hardware_concurrency());
    auto runtime = p2p::rt::Runtime::start(threads, threads);
    if (!runtime) fail_startup(runtime.error().context("Failed building the Runtime"));
    asio::io_context& io = (*runtime)->io();

    // 2. The log: console formatter, filter "warn".
    install_logging();

    // 3–4. The data directory and the node identity in it.
    auto identity = load_or_create_identity(app_data_dir());
    if (!identity) fail_startup(identity.error().context("Failed to create identity"));

    // 5. The two channels between the application and the node.
    auto events = p2p::rt::channel<NodeEvent>(kNodeChannelCapacity);
    auto commands = p2p::rt::channel<NodeCommand>(kNodeChannelCapacity);
    const p2p::rt::Sender<NodeCommand>& cmd_tx = commands.first;  // kept to the end: never closed by us

    // 6–7. The shared state.
    SharedAppState state = make_app_state(identity->peer_id.to_base58(), cmd_tx);

    // 8–9. The network node and its task.
    // A failed set-up check of the behaviour ends the program with its own message.
    if (auto node = start_network_node(io.get_executor(), *identity, std::move(events.first),
                                       std::move(commands.second), (*runtime)->lane_picker());
        !node)
        fail_startup(is_behaviour_check_failure(node.error()) ? node.error()
                                                              : node.error().context("Failed to create network"));

    // 10–12. The bootstrap dial, the local web server, the event forwarder.
    p2p::rt::spawn_detached(io, dial_bootstrap_peers(cmd_tx), kAppLogTarget);
    p2p::rt::spawn_detached(io, serve_local_web(chat_routes(state), kLocalWebPort), kAppLogTarget);
    p2p::rt::spawn_detached(io, forward_node_events(std::move(events.second), state), kAppLogTarget);

    // 13–14. The window shell on this thread, until the window is closed.
    auto closed = run_desktop_shell();
    if (!closed) fail_startup(closed.error());
    end_process(*closed);
}
