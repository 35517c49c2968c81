// Spawning and reading the js peer of the mDNS interop test.
#include "tests/integration/mdns_support/js_line_peer.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

// Passed to the child so it inherits this environment, including the PATH that posix_spawnp
// searches.
extern char** environ;

namespace vorn::test {

std::unique_ptr<JsLinePeer> JsLinePeer::start(const std::string& netns, const std::string& script,
                                              const nlohmann::json& options) {
    const char* src = std::getenv("VORN_SOURCE_DIR");
    // The source directory comes from VORN_SOURCE_DIR, or the current directory when that is
    // unset.
    const auto dir = std::filesystem::path(src ? src : ".") / "tests" / "interop";
    // A missing mdns package or polyfill returns nothing, which the caller turns into a skip.
    if (!std::filesystem::exists(dir / "node_modules" / "@libp2p" / "mdns") ||
        !std::filesystem::exists(dir / "polyfill.mjs"))
        return nullptr;
    int in[2], out[2];
    // O_CLOEXEC keeps these pipes out of other children; the dup2 onto fds 0 and 1 gives the child
    // copies without that flag.
    if (pipe2(in, O_CLOEXEC) != 0) return nullptr;
    if (pipe2(out, O_CLOEXEC) != 0) {
        close(in[0]);
        close(in[1]);
        return nullptr;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    // Runs the child from the interop directory, so ./polyfill.mjs and the script path resolve
    // there.
    posix_spawn_file_actions_addchdir_np(&actions, dir.c_str());
    std::string opts = options.dump();
    // ip netns exec runs node inside the namespace; the options go as the script's last argument.
    std::vector<std::string> args{"ip", "netns", "exec", netns, "node", "--import=./polyfill.mjs", script, opts};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    const int rc = posix_spawnp(&pid, "ip", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // The parent drops the child's ends, so it holds only the write end of stdin and the read end
    // of stdout.
    close(in[0]);
    close(out[1]);
    if (rc != 0) {
        close(in[1]);
        close(out[0]);
        return nullptr;
    }
    // Non-blocking, so take_lines returns at once when nothing is buffered.
    fcntl(out[0], F_SETFL, fcntl(out[0], F_GETFL) | O_NONBLOCK);
    return std::unique_ptr<JsLinePeer>(new JsLinePeer(pid, in[1], out[0]));
}

// Closes both pipes, kills the child and reaps it with waitpid.
JsLinePeer::~JsLinePeer() {
    close(in_);
    close(out_);
    kill(pid_, SIGKILL);
    int status = 0;
    waitpid(pid_, &status, 0);
}

std::vector<nlohmann::json> JsLinePeer::take_lines() {
    char chunk[4096];
    for (;;) {
        // Reads until no data is ready (-1) or end of file (0), appending each chunk.
        const ssize_t n = read(out_, chunk, sizeof chunk);
        if (n <= 0) break;
        buffer_.append(chunk, static_cast<std::size_t>(n));
    }
    std::vector<nlohmann::json> lines;
    // Only complete lines are taken; a partial tail stays in buffer_ for the next call. Lines that
    // are not valid JSON are dropped without an exception.
    for (std::size_t end; (end = buffer_.find('\n')) != std::string::npos;) {
        auto line = nlohmann::json::parse(buffer_.substr(0, end), nullptr, false);
        buffer_.erase(0, end + 1);
        if (!line.is_discarded()) lines.push_back(std::move(line));
    }
    return lines;
}

}  // namespace vorn::test
