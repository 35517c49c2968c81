// Three hosts on a private LAN of network namespaces: two copies of the real
// `vorn` program (windows on one Xvfb display, pages driven over their
// WebSockets) and one js-libp2p peer (tests/interop/vorn_peer.mjs). The copies
// find each other by mDNS, names go through the hash table, room and direct
// messages travel every way, the js peer fetches a site file, and a closed
// window takes its peer off the other page.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <span>
#include <thread>

#include "core/name_record.hpp"
#include "tests/integration/mdns_support/linked_namespaces.hpp"
#include "tests/integration/scenario_support/bridged_namespaces.hpp"
#include "tests/integration/scenario_support/namespace_page.hpp"
#include "tests/integration/shell_support/child_process.hpp"
#include "tests/integration/shell_support/x_display.hpp"
#include "tests/support/js_peer.hpp"

namespace vorn::test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using json = nlohmann::json;

// Every wait of a step; generous for sanitizer builds on a busy machine.
constexpr auto step_limit = 30s;
// WebKit starts slowly under the sanitizers.
constexpr auto window_limit = 60s;
constexpr std::uint16_t page_port = 9090;

std::string short_id(const std::string& peer_id) { return peer_id.substr(0, 12); }

std::string to_hex(std::span<const std::uint8_t> bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (auto b : bytes) {
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

// The room payload as every node writes it: compact, keys in byte order.
std::string room_payload(const std::string& room, const std::string& sender, const json& sender_name,
                         const std::string& text) {
    return json{{"room", room}, {"sender", sender}, {"sender_name", sender_name}, {"text", text}, {"type", "room_msg"}}
        .dump();
}

bool is_event(const json& j, const char* event) { return j.value("event", "") == event; }

class MultiHostTest : public testing::Test {
protected:
    void SetUp() override {
        x_ = Xvfb::start();
        if (!x_) GTEST_SKIP() << "Xvfb is not available, so the two copies have no display for their windows";
        lan_ = BridgedNamespaces::create("vorn-mh-" + std::to_string(getpid()), 3);
        if (!lan_) GTEST_SKIP() << "network namespaces joined by a bridge cannot be made here (needs root and `ip`)";
        char pattern[] = "/tmp/vorn-multi-host-XXXXXX";
        const char* made = mkdtemp(pattern);
        ASSERT_TRUE(made);
        dir_ = made;
    }

    void TearDown() override {
        for (auto& copy : copies_) stop(copy.pid);
        js_.reset();
        lan_.reset();
        x_.reset();
        if (!dir_.empty()) fs::remove_all(dir_);
    }

    struct Copy {
        pid_t pid = -1;
        Window window = 0;
        fs::path log;
        std::unique_ptr<NamespacePage> page;
    };

    // Starts the program on host `i` with a home of its own, waits for its window
    // and opens its page.
    Copy& start_copy(int i, const std::optional<fs::path>& site_dir) {
        const fs::path home = dir_ / ("home" + std::to_string(i));
        fs::create_directories(home / "run");
        fs::permissions(home / "run", fs::perms::owner_all);
        auto env = environment_without({"DISPLAY", "WAYLAND_DISPLAY", "XDG_DATA_HOME", "HOME", "XDG_RUNTIME_DIR",
                                        "ASAN_OPTIONS", "VORN_SITE_DIR", "VORN_DATA_DIR", "NO_COLOR"});
        env.push_back("DISPLAY=" + x_->name());
        env.push_back("HOME=" + home.string());
        env.push_back("XDG_DATA_HOME=" + (home / "data").string());
        env.push_back("XDG_RUNTIME_DIR=" + (home / "run").string());
        env.push_back("ASAN_OPTIONS=detect_leaks=0");  // GTK and WebKit keep their caches to the end
        env.push_back("NO_AT_BRIDGE=1");
        if (site_dir) env.push_back("VORN_SITE_DIR=" + site_dir->string());
        Copy& copy = copies_.emplace_back();
        copy.log = home / "vorn.log";
        copy.pid = spawn({.argv = {"ip", "netns", "exec", lan_->host(i), VORN_BINARY}, .env = env, .output = copy.log});
        EXPECT_GT(copy.pid, 0);
        copy.window = wait_for_new_window(copy);
        if (copy.window != 0) copy.page = NamespacePage::open(lan_->host(i), page_port, step_limit);
        EXPECT_TRUE(copy.page) << "no page greeting from host " << i << ":\n" << read_text(copy.log);
        return copy;
    }

    Window wait_for_new_window(Copy& copy) {
        const auto deadline = std::chrono::steady_clock::now() + window_limit;
        while (std::chrono::steady_clock::now() < deadline) {
            for (Window w : viewable_toplevels(x_->display())) {
                if (known_windows_.count(w) || describe_window(x_->display(), w).title.empty()) continue;
                known_windows_.insert(w);
                return w;
            }
            if (auto code = wait_for_exit(copy.pid, 0ms)) {
                ADD_FAILURE() << "vorn ended early with " << *code << ":\n" << read_text(copy.log);
                copy.pid = -1;
                return 0;
            }
            std::this_thread::sleep_for(50ms);
        }
        ADD_FAILURE() << "no window within the limit:\n" << read_text(copy.log);
        return 0;
    }

    void start_js(int i) {
        std::optional<vorn_test::JsPeer> started;
        // Spawned from a thread inside the namespace, so the peer runs there.
        run_inside(lan_->host(i), [&] {
            auto peer = vorn_test::JsPeer::start("vorn_peer.mjs", {{"listen", json::array({"/ip4/0.0.0.0/tcp/0"})}, {"mdns", true}});
            if (peer) started.emplace(std::move(*peer));
        });
        if (started) js_.emplace(std::move(*started));
    }

    // Retries a js command that depends on the network settling (discovery,
    // replication) until `done` accepts its reply.
    std::optional<json> js_until(const json& command, const std::function<bool(const json&)>& done) {
        const auto deadline = std::chrono::steady_clock::now() + step_limit;
        std::optional<json> reply;
        for (int attempt = 0; attempt < 100 && std::chrono::steady_clock::now() < deadline; ++attempt) {
            reply = js_->call(command, step_limit);
            if (reply && done(*reply)) return reply;
            std::this_thread::sleep_for(300ms);
        }
        ADD_FAILURE() << command.dump() << " never succeeded; last reply: " << (reply ? reply->dump() : "none");
        return std::nullopt;
    }

    std::optional<json> js_event(const std::function<bool(const json&)>& pred) {
        return js_->wait_for(pred, step_limit);
    }

    std::unique_ptr<Xvfb> x_;
    std::unique_ptr<BridgedNamespaces> lan_;
    std::optional<vorn_test::JsPeer> js_;
    fs::path dir_;
    std::deque<Copy> copies_;
    std::set<Window> known_windows_;
};

TEST_F(MultiHostTest, TwoCopiesAndAJsPeerTalkOnOnePrivateLan) {
    const fs::path site = dir_ / "site";
    fs::create_directories(site / "notes");
    std::ofstream(site / "index.html") << "<h1>home of a</h1>";
    std::ofstream(site / "notes" / "hello.txt") << "hello from the site of a\n";

    // Two copies on hosts 0 and 1; only the first serves a site.
    Copy& a = start_copy(0, site);
    ASSERT_TRUE(a.page);
    Copy& b = start_copy(1, std::nullopt);
    ASSERT_TRUE(b.page);
    const std::string id_a = a.page->peer_id();
    const std::string id_b = b.page->peer_id();
    ASSERT_NE(id_a, id_b);

    // mDNS: each page lists the other (in its greeting or live, by the short id).
    auto lists = [](NamespacePage& page, const std::string& peer) {
        return page.wait_for(
            [&](const json& m) {
                return m.value("type", "") == "peer_discovered" && m["peer_id"] == peer &&
                       m["display"].get<std::string>().rfind(short_id(peer), 0) == 0;
            },
            step_limit);
    };
    ASSERT_TRUE(lists(*a.page, id_b)) << a.page->transcript() << read_text(a.log);
    ASSERT_TRUE(lists(*b.page, id_a)) << b.page->transcript() << read_text(b.log);

    // A registers the well-known name "vorn", typed with capitals.
    ASSERT_TRUE(a.page->act({{"action", "register"}, {"name", "VoRN"}}));
    ASSERT_TRUE(a.page->wait_for("name_registered", {{"name", "vorn"}}, step_limit)) << a.page->transcript();

    // The js peer joins on host 2 and connects to both copies once mDNS showed them.
    start_js(2);
    ASSERT_TRUE(js_) << "could not start vorn_peer.mjs (node and tests/interop/node_modules needed)";
    const std::string id_js = js_->peer_id;
    for (const auto& id : {id_a, id_b}) {
        ASSERT_TRUE(js_event([&](const json& j) { return is_event(j, "discovered") && j["peer"] == id; }))
            << "the js peer never saw " << id << " by mDNS";
        ASSERT_TRUE(js_until({{"cmd", "dial"}, {"peer", id}}, [](const json& r) { return r["ok"] == true; }));
    }
    ASSERT_TRUE(lists(*a.page, id_js)) << a.page->transcript();
    ASSERT_TRUE(lists(*b.page, id_js)) << b.page->transcript();

    // The lookup that follows a new peer finds A's record: B's page shows A as "vorn.vorn".
    ASSERT_TRUE(b.page->wait_for("peer_renamed", {{"peer_id", id_a}, {"display", "vorn.vorn"}}, step_limit))
        << b.page->transcript();
    EXPECT_TRUE(b.page->wait_for("name_resolved", {{"peer_id", id_a}, {"name", "vorn"}}, step_limit));

    // B registers a name; its record is stored on A, where the js peer reads it.
    ASSERT_TRUE(b.page->act({{"action", "register"}, {"name", "Bob"}}));
    ASSERT_TRUE(b.page->wait_for("name_registered", {{"name", "bob"}}, step_limit)) << b.page->transcript();
    const std::string bob_key = to_hex(name_record_key("bob"));
    auto fetched = js_until({{"cmd", "kad_get"}, {"peer", id_a}, {"key", bob_key}},
                            [](const json& r) { return r["ok"] == true && r["found"] == true; });
    ASSERT_TRUE(fetched);
    EXPECT_EQ((*fetched)["key"], bob_key);
    const std::string value = (*fetched)["value"].get<std::string>();
    auto record = decode_name_record(std::vector<std::uint8_t>(value.begin(), value.end()));
    ASSERT_TRUE(record) << value;
    EXPECT_EQ(record->name, "bob");
    EXPECT_EQ(record->peer_id, id_b);
    EXPECT_TRUE(record->signature.empty());

    // A room message from A's page reaches B's page and the js peer (as the room payload).
    ASSERT_TRUE(a.page->act({{"action", "room_message"}, {"room", "lobby"}, {"text", "hello \"room\" \xc3\xa9"}}));
    EXPECT_TRUE(b.page->wait_for("room_message",
                                 {{"room", "lobby"}, {"sender", id_a}, {"sender_name", "vorn"}, {"text", "hello \"room\" \xc3\xa9"}},
                                 step_limit))
        << b.page->transcript();
    auto at_js = js_event([&](const json& j) { return is_event(j, "dm_request") && j["peer"] == id_a; });
    ASSERT_TRUE(at_js);
    EXPECT_EQ((*at_js)["msg_type"], "dm");
    EXPECT_EQ((*at_js)["from"], id_a);
    EXPECT_EQ((*at_js)["payload_text"], room_payload("lobby", id_a, "vorn", "hello \"room\" \xc3\xa9"));

    // A room payload from the js peer reaches both pages; each copy accepts it.
    const std::string from_js = room_payload("global", id_js, "jsbot", "from js");
    for (Copy* copy : {&a, &b}) {
        auto reply = js_->call({{"cmd", "send"}, {"peer", copy->page->peer_id()}, {"msg_type", "dm"}, {"text", from_js}},
                               step_limit);
        ASSERT_TRUE(reply && (*reply)["ok"] == true) << (reply ? reply->dump() : "no reply");
        EXPECT_EQ((*reply)["response_hex"],
                  "a4686163636570746564f5677061796c6f6164806c636f6e74656e745f74797065606673746174757318c8");
        EXPECT_TRUE(copy->page->wait_for(
            "room_message", {{"room", "global"}, {"sender", id_js}, {"sender_name", "jsbot"}, {"text", "from js"}},
            step_limit))
            << copy->page->transcript();
    }

    // Direct messages both ways between the copies, and from a page to the js peer.
    ASSERT_TRUE(a.page->act({{"action", "dm"}, {"peer_id", id_b}, {"text", "hi bob"}}));
    EXPECT_TRUE(a.page->wait_for("dm_sent", {{"text", "hi bob"}}, step_limit));
    EXPECT_TRUE(b.page->wait_for("dm_received", {{"from", id_a}, {"from_name", short_id(id_a)}, {"text", "hi bob"}},
                                 step_limit))
        << b.page->transcript();
    ASSERT_TRUE(b.page->act({{"action", "dm"}, {"peer_id", id_a}, {"text", "hi vorn"}}));
    EXPECT_TRUE(a.page->wait_for("dm_received", {{"from", id_b}, {"from_name", short_id(id_b)}, {"text", "hi vorn"}},
                                 step_limit))
        << a.page->transcript();
    ASSERT_TRUE(b.page->act({{"action", "dm"}, {"peer_id", id_js}, {"text", "hi js"}}));
    auto dm_at_js = js_event([&](const json& j) { return is_event(j, "dm_request") && j["peer"] == id_b; });
    ASSERT_TRUE(dm_at_js);
    EXPECT_EQ((*dm_at_js)["payload_text"], "hi js");
    EXPECT_EQ((*dm_at_js)["msg_type"], "dm");

    // Content requests from the js peer to A's site directory.
    struct Fetch {
        const char* path;
        int status;
        const char* content_type;
        const char* body;
    };
    for (const Fetch& f : {Fetch{"/notes/hello.txt", 200, "text/plain", "hello from the site of a\n"},
                           Fetch{"", 200, "text/html", "<h1>home of a</h1>"},
                           Fetch{"notes/missing.txt", 404, "text/html", "<h1>404 - Not Found</h1>"},
                           Fetch{"/notes/../../secret", 403, "text/plain", "403 Forbidden"}}) {
        SCOPED_TRACE(f.path);
        auto reply = js_->call({{"cmd", "send"}, {"peer", id_a}, {"msg_type", "content_request"}, {"path", f.path}},
                               step_limit);
        ASSERT_TRUE(reply && (*reply)["ok"] == true) << (reply ? reply->dump() : "no reply");
        EXPECT_EQ((*reply)["accepted"], f.status == 200);
        EXPECT_EQ((*reply)["status"], f.status);
        EXPECT_EQ((*reply)["content_type"], f.content_type);
        EXPECT_EQ((*reply)["body"], f.body);
    }

    // B's window is closed as a window manager would: B ends with 0 and leaves A's page.
    send_delete_window(x_->display(), b.window);
    const auto code = wait_for_exit(b.pid, step_limit);
    if (code) b.pid = -1;
    EXPECT_EQ(code, 0) << read_text(b.log);
    EXPECT_TRUE(a.page->wait_for("peer_disconnected", {{"peer_id", id_b}}, step_limit)) << a.page->transcript();
}

}  // namespace
}  // namespace vorn::test
