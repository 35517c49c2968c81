// posix_spawn-based child processes with bounded waits.
#include "tests/integration/shell_support/child_process.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <fstream>
#include <iterator>
#include <thread>

// The process environment, read by environment_without.
extern char** environ;

namespace vorn::test {

namespace {
// The pointers point into items' own buffers, so items must outlive the result; the trailing null
// ends the array as posix_spawn requires.
std::vector<char*> c_strings(const std::vector<std::string>& items) {
    std::vector<char*> out;
    for (const auto& s : items) out.push_back(const_cast<char*>(s.c_str()));
    out.push_back(nullptr);
    return out;
}
}  // namespace

pid_t spawn(const SpawnOptions& options) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The child opens the file itself, truncating it, so each spawn starts a fresh output file.
    const std::string output = options.output.empty() ? "/dev/null" : options.output.string();
    posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (options.errors.empty())
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
    else
        posix_spawn_file_actions_addopen(&actions, 2, options.errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // Applied after stdout and stderr are set up, and it maps the parent's descriptor onto the
    // child's fd 3.
    if (options.fd3) posix_spawn_file_actions_adddup2(&actions, *options.fd3, 3);
    auto argv = c_strings(options.argv);
    auto env = c_strings(options.env);
    pid_t pid = -1;
    // posix_spawnp searches PATH for argv[0]; env becomes the child's whole environment.
    const int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), env.data());
    posix_spawn_file_actions_destroy(&actions);
    return rc == 0 ? pid : -1;
}

std::optional<int> wait_for_exit(pid_t pid, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        int status = 0;
        const pid_t done = waitpid(pid, &status, WNOHANG);
        // A child killed by SIGKILL (9) gives 128 + 9 = 137.
        if (done == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        // waitpid failed, for example because pid is not a child of this process or was already
        // reaped.
        if (done < 0) return std::nullopt;
        if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

void stop(pid_t pid) {
    if (pid <= 0) return;
    // SIGTERM gets 5 seconds; only a child still running after that gets SIGKILL, followed by
    // another bounded reap.
    kill(pid, SIGTERM);
    if (wait_for_exit(pid, std::chrono::seconds(5))) return;
    kill(pid, SIGKILL);
    wait_for_exit(pid, std::chrono::seconds(5));
}

std::optional<int> run(const std::vector<std::string>& argv, std::chrono::milliseconds limit) {
    // The child inherits this process's whole environment.
    const pid_t pid = spawn({.argv = argv, .env = environment_without({})});
    if (pid < 0) return std::nullopt;
    auto code = wait_for_exit(pid, limit);
    // A command that overruns is stopped and reaped, and the result is nullopt.
    if (!code) stop(pid);
    return code;
}

std::vector<std::string> environment_without(const std::vector<std::string>& names) {
    std::vector<std::string> out;
    for (char** e = environ; *e; ++e) {
        const std::string entry = *e;
        // The name is everything before the first '='; an entry without '=' is its own name.
        const std::string name = entry.substr(0, entry.find('='));
        bool dropped = false;
        for (const auto& n : names) dropped |= n == name;
        if (!dropped) out.push_back(entry);
    }
    return out;
}

std::string read_text(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    // A missing or unreadable file yields an empty string.
    return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace vorn::test
