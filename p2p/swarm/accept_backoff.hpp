// The accept loop's pause after accept failed for lack of resources (descriptors,
// kernel buffers, memory). The connection then stays in the kernel's queue, so
// the listening socket stays readable and retrying at once would spin.
#pragma once

#include <chrono>
#include <optional>
#include <system_error>

namespace p2p::swarm {

inline constexpr std::chrono::milliseconds kAcceptBackoffFirst{100};
inline constexpr std::chrono::milliseconds kAcceptBackoffMax{1000};

// EMFILE, ENFILE, ENOBUFS or ENOMEM.
bool is_resource_exhaustion(const std::error_code& error);

// One listener's state: a run of failures for lack of resources is an episode,
// which the next accepted connection ends.
class AcceptBackoff {
public:
    struct Pause {
        std::chrono::milliseconds delay;
        bool episode_started;  // the first failure of the run: the one to log
    };

    // After a failed accept: how long to wait, or none for failures that are
    // not for lack of resources (a connection reset before accept) and need no pause.
    std::optional<Pause> on_failure(const std::error_code& error);
    // After an accepted connection; true when it ended an episode.
    bool on_success();

private:
    std::chrono::milliseconds next_{0};
};

}  // namespace p2p::swarm
