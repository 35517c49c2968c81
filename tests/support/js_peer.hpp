// Runs a js-libp2p peer (tests/interop/*.mjs) as a child process and talks to it
// with JSON lines: commands on its stdin, events and replies on its stdout.
// Every wait is bounded; the child is killed when the JsPeer goes away.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

// The process environment, passed on unchanged to the node child by `posix_spawnp`.
extern char** environ;

namespace vorn_test {

// Move-only owner of the child's pid and of the parent's two pipe ends: `in_` writes to the
// child's stdin and `out_` reads its stdout.
class JsPeer {
public:
    // Starts `script` (relative to tests/interop) with `options` as its argument.
    // Returns nullopt when node or the npm packages are missing.
    static std::optional<JsPeer> start(const std::string& script, const nlohmann::json& options = nlohmann::json::object()) {
        auto dir = interop_dir();
        // A missing `node_modules/libp2p` under the interop directory is what makes this return
        // nullopt before anything is spawned.
        if (!std::filesystem::exists(dir / "node_modules" / "libp2p")) return std::nullopt;
        int in[2], out[2];
        if (pipe(in) != 0 || pipe(out) != 0) return std::nullopt;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // The child gets the read end of `in` as stdin and the write end of `out` as stdout, and
        // closes the parent's ends so that end of file can reach each side.
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        posix_spawn_file_actions_addclose(&actions, in[1]);
        posix_spawn_file_actions_addclose(&actions, out[0]);
        // The child runs in the interop directory so that the relative script path and
        // `./polyfill.mjs` resolve there.
        posix_spawn_file_actions_addchdir_np(&actions, dir.c_str());
        std::string opts = options.dump();
        std::string polyfill = "--import=./polyfill.mjs";
        // The child's argv is `node --import=./polyfill.mjs <script> <options JSON>`, with the
        // whole options object as one argument.
        std::vector<char*> argv{const_cast<char*>("node"), polyfill.data(), const_cast<char*>(script.c_str()),
                                opts.data(), nullptr};
        pid_t pid = 0;
        int rc = posix_spawnp(&pid, "node", &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        // The parent drops the child's ends, so a read on `out_` returns 0 once the child exits.
        close(in[0]);
        close(out[1]);
        if (rc != 0) {
            close(in[1]);
            close(out[0]);
            return std::nullopt;
        }
        JsPeer peer(pid, in[1], out[0]);
        // Waits up to 30 s for the `ready` line. Lines that come before it stay in `seen_`. On
        // failure `peer` is destroyed, which kills the child.
        auto ready = peer.wait_for([](const nlohmann::json& j) { return j.value("event", "") == "ready"; },
                                   std::chrono::seconds(30));
        if (!ready) return std::nullopt;
        // The ready line must carry `peer` (a string) and `addrs` (an array of strings).
        peer.peer_id = (*ready)["peer"].get<std::string>();
        for (auto& a : (*ready)["addrs"]) peer.addrs.push_back(a.get<std::string>());
        return peer;
    }

    // The source is left with pid and descriptors at -1, so its destructor neither closes nor
    // kills anything once `start` has moved it into the optional.
    JsPeer(JsPeer&& o) noexcept
        : peer_id(std::move(o.peer_id)), addrs(std::move(o.addrs)), pid_(std::exchange(o.pid_, -1)),
          in_(std::exchange(o.in_, -1)), out_(std::exchange(o.out_, -1)), buffer_(std::move(o.buffer_)),
          seen_(std::move(o.seen_)), next_id_(o.next_id_) {}
    JsPeer& operator=(JsPeer&&) = delete;

    // SIGKILL, then `waitpid` to reap the child so that no zombie is left.
    ~JsPeer() {
        if (in_ >= 0) close(in_);
        if (out_ >= 0) close(out_);
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            int status = 0;
            waitpid(pid_, &status, 0);
        }
    }

    // Sends a command and waits for its reply.
    std::optional<nlohmann::json> call(nlohmann::json command,
                                       std::chrono::milliseconds limit = std::chrono::seconds(30)) {
        // Ids start at 1 and grow by one per call. The reply is the first line whose `id` equals
        // this one.
        int id = next_id_++;
        command["id"] = id;
        std::string line = command.dump() + "\n";
        // One `write`; a short write counts as failure.
        if (::write(in_, line.data(), line.size()) != static_cast<ssize_t>(line.size())) return std::nullopt;
        return wait_for([id](const nlohmann::json& j) { return j.contains("id") && j["id"] == id; }, limit);
    }

    // Waits for an output line that satisfies `pred`; earlier lines stay available.
    template <class Pred>
    std::optional<nlohmann::json> wait_for(Pred pred, std::chrono::milliseconds limit) {
        // Lines already read come first. The matching entry is erased and returned at once, so the
        // iterator is not used after the erase.
        for (auto it = seen_.begin(); it != seen_.end(); ++it) {
            if (pred(*it)) {
                auto j = *it;
                seen_.erase(it);
                return j;
            }
        }
        auto deadline = std::chrono::steady_clock::now() + limit;
        for (;;) {
            auto pos = buffer_.find('\n');
            while (pos != std::string::npos) {
                std::string line = buffer_.substr(0, pos);
                buffer_.erase(0, pos + 1);
                // Parsing without exceptions: a malformed line comes back discarded and is dropped
                // silently.
                auto j = nlohmann::json::parse(line, nullptr, false);
                if (!j.is_discarded()) {
                    if (pred(j)) return j;
                    // Lines that do not match are queued for later waits, e.g. an event that
                    // arrives before the reply being awaited.
                    seen_.push_back(std::move(j));
                }
                pos = buffer_.find('\n');
            }
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return std::nullopt;
            pollfd p{out_, POLLIN, 0};
            // A poll that times out or fails goes back to the deadline check, which then returns
            // nullopt.
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
            char buf[4096];
            ssize_t n = ::read(out_, buf, sizeof buf);
            // End of file (the child closed stdout or exited) or a read error ends the wait at
            // once, even with time left.
            if (n <= 0) return std::nullopt;
            buffer_.append(buf, static_cast<std::size_t>(n));
        }
    }

    static std::filesystem::path interop_dir() {
        const char* src = std::getenv("VORN_SOURCE_DIR");
        // Falls back to the current directory when `VORN_SOURCE_DIR` is unset.
        return std::filesystem::path(src ? src : ".") / "tests" / "interop";
    }

    std::string peer_id;
    std::vector<std::string> addrs;

private:
    JsPeer(pid_t pid, int in, int out) : pid_(pid), in_(in), out_(out) {}

    pid_t pid_;
    int in_;
    int out_;
    std::string buffer_;
    std::deque<nlohmann::json> seen_;
    int next_id_ = 1;
};

}  // namespace vorn_test
