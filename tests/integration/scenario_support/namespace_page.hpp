// A chat page as the test drives it: the WebSocket "/ws" of a program running in
// a network namespace, opened from inside that namespace, with its messages read
// as JSON and waited for with a bound.
#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace vorn::test {

class PageClient;

class NamespacePage {
public:
    // Connects to 127.0.0.1:<port> inside `netns`, retrying until the server
    // answers or `limit` passes, and reads the greeting's "identity".
    static std::unique_ptr<NamespacePage> open(const std::string& netns, std::uint16_t port,
                                               std::chrono::milliseconds limit);
    ~NamespacePage();

    const std::string& peer_id() const { return peer_id_; }

    // The first message (earlier ones not yet taken included) that satisfies
    // `pred`; nothing when none comes within `limit`, after which the page is
    // unusable. Messages passed over stay for later calls.
    std::optional<nlohmann::json> wait_for(const std::function<bool(const nlohmann::json&)>& pred,
                                           std::chrono::milliseconds limit);
    // A message of this "type" whose fields include every field of `fields`.
    std::optional<nlohmann::json> wait_for(const std::string& type, const nlohmann::json& fields,
                                           std::chrono::milliseconds limit);

    bool act(const nlohmann::json& action);

    // Everything read so far, for failure messages.
    std::string transcript() const;

private:
    NamespacePage() = default;
    std::unique_ptr<PageClient> ws_;
    std::deque<nlohmann::json> unread_;
    std::string transcript_;
    std::string peer_id_;
    bool broken_ = false;
};

}  // namespace vorn::test
