// The namespace page: the socket is made by a thread inside the namespace and is
// then used from the test thread (a socket stays in the namespace it was made in).
#include "tests/integration/scenario_support/namespace_page.hpp"

#include <thread>

#include "tests/integration/mdns_support/linked_namespaces.hpp"
#include "tests/support/app_harness.hpp"

namespace vorn::test {

// Each attempt connects on a thread inside netns via run_inside. A false from run_inside ends at
// once, while a refused connection is retried every 100 ms until the deadline.
std::unique_ptr<NamespacePage> NamespacePage::open(const std::string& netns, std::uint16_t port,
                                                   std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    std::unique_ptr<PageClient> ws;
    while (!ws && std::chrono::steady_clock::now() < deadline) {
        if (!run_inside(netns, [&] { ws = PageClient::connect(port); })) return nullptr;
        if (!ws) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    if (!ws) return nullptr;
    std::unique_ptr<NamespacePage> page(new NamespacePage());
    page->ws_ = std::move(ws);
    // The identity wait gets a fresh full limit, so open can take up to about twice limit.
    auto identity = page->wait_for("identity", nlohmann::json::object(), limit);
    if (!identity || !(*identity)["peer_id"].is_string()) return nullptr;
    page->peer_id_ = (*identity)["peer_id"].get<std::string>();
    return page;
}

NamespacePage::~NamespacePage() = default;

std::optional<nlohmann::json> NamespacePage::wait_for(const std::function<bool(const nlohmann::json&)>& pred,
                                                      std::chrono::milliseconds limit) {
    // Messages passed over by earlier calls are checked first, in arrival order, and a match is
    // removed so no later call returns it again.
    for (auto it = unread_.begin(); it != unread_.end(); ++it) {
        if (pred(*it)) {
            auto found = std::move(*it);
            unread_.erase(it);
            return found;
        }
    }
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!broken_) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        // Each read is bounded by the time left, so the whole call never waits past the deadline.
        auto text = ws_->next(left);
        if (!text) {
            broken_ = true;  // a timed-out read leaves the WebSocket unusable
            break;
        }
        transcript_ += *text + "\n";
        // Parsed without exceptions: text that is not JSON goes into the transcript but is never
        // returned or kept in unread_.
        auto message = nlohmann::json::parse(*text, nullptr, false);
        if (message.is_discarded()) continue;
        if (pred(message)) return message;
        // Kept for later calls, as the second wait_for below relies on.
        unread_.push_back(std::move(message));
    }
    return std::nullopt;
}

std::optional<nlohmann::json> NamespacePage::wait_for(const std::string& type, const nlohmann::json& fields,
                                                      std::chrono::milliseconds limit) {
    return wait_for(
        [&](const nlohmann::json& m) {
            // A missing "type" reads as "", and non-objects never match. With fields {"peer":"x"},
            // the message must also have "peer" equal to "x"; extra fields in the message are
            // allowed.
            if (!m.is_object() || m.value("type", "") != type) return false;
            for (auto& [key, value] : fields.items())
                if (!m.contains(key) || m[key] != value) return false;
            return true;
        },
        limit);
}

// Refuses to send once a read has marked the page broken.
bool NamespacePage::act(const nlohmann::json& action) { return !broken_ && ws_->send(action.dump()); }

std::string NamespacePage::transcript() const { return transcript_; }

}  // namespace vorn::test
