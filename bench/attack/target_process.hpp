// The node under attack, in a child process of its own so that its resident
// memory is its alone: forked before the bench starts any thread, it runs the
// program's run time and node and ends with the bench.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>

#include "p2p/crypto/keys.hpp"

namespace attack_bench {

// Forks the node's process; it listens on `port` and joins `topic`. Call it
// while this process has one thread.
pid_t fork_target(const p2p::Ed25519Keypair& keypair, std::uint16_t port, const std::string& topic);

// VmRSS of `pid` in KiB; none once the process is gone.
std::optional<std::size_t> resident_kib(pid_t pid);

}  // namespace attack_bench
