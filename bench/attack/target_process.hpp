// The node under attack, in a child process of its own so that its resident
// memory is its alone: forked before the bench starts any thread, it runs the
// program's run time and node and ends with the bench.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>

#include "p2p/crypto/keys.hpp"

namespace attack_bench {

struct TargetProcess {
    pid_t pid = -1;
    // The node's heap in use (malloc's allocated bytes, mmapped chunks
    // included), which the node refreshes every 20 ms in memory shared with us:
    // what it holds, where resident memory also keeps what malloc freed but did
    // not give back.
    const std::atomic<std::size_t>* heap_in_use = nullptr;
};

// Forks the node's process; it listens on `port` and joins `topic`. Call it
// while this process has one thread.
TargetProcess fork_target(const p2p::Ed25519Keypair& keypair, std::uint16_t port, const std::string& topic);

// VmRSS of `pid` in KiB; none once the process is gone.
std::optional<std::size_t> resident_kib(pid_t pid);

}  // namespace attack_bench
