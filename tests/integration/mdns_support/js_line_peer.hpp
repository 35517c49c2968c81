// A js-libp2p script run inside a network namespace, read as JSON lines from
// its stdout without blocking. The process is killed when this goes away.
#pragma once

#include <sys/types.h>

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <vector>

namespace vorn::test {

class JsLinePeer {
public:
    // Nothing when node or the npm packages are missing.
    static std::unique_ptr<JsLinePeer> start(const std::string& netns, const std::string& script,
                                             const nlohmann::json& options);
    ~JsLinePeer();

    // The lines printed since the last call (never waits).
    std::vector<nlohmann::json> take_lines();

private:
    JsLinePeer(pid_t pid, int in, int out) : pid_(pid), in_(in), out_(out) {}
    pid_t pid_;
    int in_;
    int out_;
    std::string buffer_;
};

}  // namespace vorn::test
