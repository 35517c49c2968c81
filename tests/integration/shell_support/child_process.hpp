// Starting, waiting for and ending the child processes of the window tests.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace vorn::test {

struct SpawnOptions {
    std::vector<std::string> argv{};
    std::vector<std::string> env{};             // the child's whole environment
    std::filesystem::path output{};             // stdout goes here (default /dev/null)
    std::filesystem::path errors{};             // stderr goes here (default: with stdout)
    std::optional<int> fd3{};                   // passed to the child as descriptor 3
};

// The child's pid, or -1 when it cannot be started.
pid_t spawn(const SpawnOptions& options);

// The exit code (128 + signal when killed by one), or nothing if the child
// has not ended within `limit`.
std::optional<int> wait_for_exit(pid_t pid, std::chrono::milliseconds limit);

// SIGTERM, then SIGKILL if needed, and reaps the child. Safe on -1.
void stop(pid_t pid);

// Runs a command to its end (at most `limit`) and gives its exit code.
std::optional<int> run(const std::vector<std::string>& argv, std::chrono::milliseconds limit);

// The environment entries "NAME=value" of this process, minus the names given.
std::vector<std::string> environment_without(const std::vector<std::string>& names);

std::string read_text(const std::filesystem::path& path);

}  // namespace vorn::test
