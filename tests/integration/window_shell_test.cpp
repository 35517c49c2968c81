// The real window shell under Xvfb: one window with the configured title, size,
// minimum size and icon; the first load waits for a late server; closing the
// window ends the process with 0; page storage survives a restart; without a
// display the process exits with 101.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <thread>

#include "app/shell/shell_context.hpp"
#include "app/shell/window_config.hpp"
#include "tests/integration/shell_support/child_process.hpp"
#include "tests/integration/shell_support/net_namespace.hpp"
#include "tests/integration/shell_support/page_server.hpp"
#include "tests/integration/shell_support/x_display.hpp"

namespace vorn::test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Generous: WebKit starts slowly under the sanitizers on a busy machine.
constexpr auto start_limit = 60s;
constexpr auto exit_limit = 20s;

// Reports what local storage held before this load, then marks it.
constexpr const char* test_page = R"(<!doctype html>
<html><head><meta charset="utf-8"><title>shell test</title></head>
<body style="margin:0;background:#204060;color:#ffffff;font:32px sans-serif">
<p>VORN window shell test page</p>
<script>
const before = localStorage.getItem('vorn_registered');
localStorage.setItem('vorn_registered', 'yes');
fetch('/report?before=' + (before === null ? 'none' : before));
</script></body></html>)";

// Strips everything that would tie the child to the test's own display, home or sanitizer options.
// Callers push their own values back.
std::vector<std::string> without_display_env() {
    return environment_without({"DISPLAY", "WAYLAND_DISPLAY", "ASAN_OPTIONS", "XDG_DATA_HOME", "HOME",
                                "XDG_RUNTIME_DIR"});
}

// Returns an empty path when mkdtemp fails. Every caller asserts on that.
fs::path make_temp_dir() {
    char pattern[] = "/tmp/vorn-shell-XXXXXX";
    const char* dir = mkdtemp(pattern);
    return dir ? fs::path(dir) : fs::path();
}

class WindowShellTest : public testing::Test {
protected:
    // A skip in SetUp skips the test body, but TearDown still runs, so every member there must
    // cope with being unset.
    void SetUp() override {
        x_ = Xvfb::start();
        if (!x_) GTEST_SKIP() << "Xvfb is not available, so there is no display for the window";
        const std::string test = testing::UnitTest::GetInstance()->current_test_info()->name();
        ns_ = NetNamespace::create("vorn-shell-" + std::to_string(getpid()) + "-" + test.substr(0, 8));
        if (!ns_) GTEST_SKIP() << "network namespaces are not available (needs root and `ip netns`)";
        home_ = make_temp_dir();
        ASSERT_FALSE(home_.empty());
        fs::create_directories(home_ / "run");
        // Replaces the mode with exactly owner read, write and execute, giving the private runtime
        // directory that XDG_RUNTIME_DIR points at.
        fs::permissions(home_ / "run", fs::perms::owner_all);
    }

    void TearDown() override {
        // The shell is stopped first, while its display and namespace still exist. It is -1 when
        // it already ended or never started.
        stop(shell_);
        server_.reset();
        ns_.reset();
        x_.reset();
        if (!home_.empty()) fs::remove_all(home_);
    }

    void start_server() {
        const int fd = ns_->listen_tcp("127.0.0.1", 9090);
        ASSERT_GE(fd, 0) << "cannot listen on 127.0.0.1:9090 inside the namespace";
        server_ = std::make_unique<PageServer>(fd, test_page);
    }

    void start_shell() {
        auto env = without_display_env();
        env.push_back("DISPLAY=" + x_->name());
        env.push_back("HOME=" + home_.string());
        env.push_back("XDG_DATA_HOME=" + (home_ / "data").string());
        env.push_back("XDG_RUNTIME_DIR=" + (home_ / "run").string());
        env.push_back("ASAN_OPTIONS=detect_leaks=0");  // GTK and WebKit keep their caches to the end
        env.push_back("NO_AT_BRIDGE=1");
        // Each start gets its own numbered log, shell-1.log and then shell-2.log, so a restart
        // does not overwrite the first run's output.
        log_ = home_ / ("shell-" + std::to_string(++runs_) + ".log");
        shell_ = spawn({.argv = {"ip", "netns", "exec", ns_->name(), VORN_SHELL_PROBE}, .env = env, .output = log_});
        ASSERT_GT(shell_, 0);
    }

    // The shell's one titled window, once it is on the screen.
    std::optional<WindowFacts> wait_for_window() {
        // Polls every 50 ms until start_limit. It returns the first viewable top-level window with
        // a non-empty title.
        const auto deadline = std::chrono::steady_clock::now() + start_limit;
        while (std::chrono::steady_clock::now() < deadline) {
            for (Window w : viewable_toplevels(x_->display())) {
                auto facts = describe_window(x_->display(), w);
                if (!facts.title.empty()) return facts;
            }
            // A 0 ms wait only checks whether the shell has already ended. Setting shell_ to -1
            // keeps TearDown from stopping a process that is already gone.
            if (auto code = wait_for_exit(shell_, 0ms)) {
                ADD_FAILURE() << "the shell ended early with " << *code << ":\n" << read_text(log_);
                shell_ = -1;
                return std::nullopt;
            }
            std::this_thread::sleep_for(50ms);
        }
        ADD_FAILURE() << "no window within the limit:\n" << read_text(log_);
        return std::nullopt;
    }

    std::optional<int> close_window(Window window) {
        send_delete_window(x_->display(), window);
        // On timeout shell_ is kept, so TearDown still stops the process.
        auto code = wait_for_exit(shell_, exit_limit);
        if (code) shell_ = -1;
        return code;
    }

    // report_index counts reports across runs, because the same server lives through both. The
    // first run waits for report 0 and the restart for report 1.
    std::optional<std::string> run_once_and_close(std::size_t report_index) {
        start_shell();
        auto window = wait_for_window();
        if (!window) return std::nullopt;
        auto report = server_->wait_for_report(report_index, start_limit);
        EXPECT_TRUE(report) << "the page did not report:\n" << read_text(log_);
        EXPECT_EQ(close_window(window->id), 0) << read_text(log_);
        return report;
    }

    std::unique_ptr<Xvfb> x_;
    std::unique_ptr<NetNamespace> ns_;
    std::unique_ptr<PageServer> server_;
    fs::path home_, log_;
    pid_t shell_ = -1;
    int runs_ = 0;
};

// Packs the image's R, G, B, A bytes into 0xAARRGGBB, the layout of _NET_WM_ICON pixels. For
// example, bytes 0x11, 0x22, 0x33, 0xFF give 0xFF112233.
std::uint32_t argb_at(const RgbaImage& image, int x, int y) {
    const auto* p = &image.pixels[(static_cast<std::size_t>(y) * image.width + x) * 4];
    return std::uint32_t(p[3]) << 24 | std::uint32_t(p[0]) << 16 | std::uint32_t(p[1]) << 8 | p[2];
}

TEST_F(WindowShellTest, OneConfiguredWindowWaitsForTheServerAndClosesWithZero) {
    // The shell starts before anything listens on the page's port, as at start-up.
    start_shell();
    auto window = wait_for_window();
    ASSERT_TRUE(window);

    EXPECT_EQ(window->title, main_window.title);
    EXPECT_EQ(window->role, main_window.label);
    EXPECT_EQ(window->width, 1200);
    EXPECT_EQ(window->height, 800);
    ASSERT_TRUE(window->min_size);
    EXPECT_EQ(*window->min_size, std::pair(800, 600));
    EXPECT_FALSE(window->max_size);

    // The window icon is the embedded 32-pixel image.
    auto icon = decode_png(window_icon_png());
    ASSERT_TRUE(icon);
    // The property must hold at least a width, a height and 32*32 pixels. The first image in it
    // must be the 32-pixel one, in rows from index 2.
    ASSERT_GE(window->icon.size(), 2u + 32 * 32);
    EXPECT_EQ(window->icon[0], 32u);
    EXPECT_EQ(window->icon[1], 32u);
    for (int y = 0; y < 32; ++y)
        for (int x = 0; x < 32; ++x) ASSERT_EQ(window->icon[2 + y * 32 + x], argb_at(*icon, x, y)) << x << "," << y;

    // Only now does the server listen: the page must still arrive, without a reload by hand.
    start_server();
    ASSERT_TRUE(server_->wait_for_report(0, start_limit)) << read_text(log_);

    // The page is painted inside the window (its background colour at the centre).
    std::vector<std::uint8_t> rgb;
    bool painted = false;
    // Up to 200 captures 50 ms apart, about 10 s. For a 1200x800 window the centre is row 400,
    // column 600, so its bytes start at (400*1200+600)*3 = 1,441,800.
    for (int i = 0; i < 200 && !painted; ++i) {
        rgb = capture_rgb(x_->display(), *window);
        const std::size_t centre = (static_cast<std::size_t>(window->height / 2) * window->width + window->width / 2) * 3;
        // The size check guards against an empty capture.
        painted = rgb.size() > centre + 2 && rgb[centre] == 0x20 && rgb[centre + 1] == 0x40 && rgb[centre + 2] == 0x60;
        if (!painted) std::this_thread::sleep_for(50ms);
    }
    const char* source = std::getenv("VORN_SOURCE_DIR");
    const fs::path artifacts = fs::path(source ? source : ".") / "tests/artifacts";
    fs::create_directories(artifacts);
    // The last capture is saved whether or not it matched, so a failure leaves a picture to look
    // at.
    EXPECT_TRUE(save_png(rgb, window->width, window->height, artifacts / "window_shell.png"));
    EXPECT_TRUE(painted) << "the page never showed in the window; see " << (artifacts / "window_shell.png");

    // Exactly one viewable top-level window must exist: the one just checked.
    EXPECT_EQ(viewable_toplevels(x_->display()).size(), 1u) << "a second window was opened";
    EXPECT_EQ(close_window(window->id), 0) << read_text(log_);
}

// The first run finds no stored item and sets one. The second run, with the same home, must report
// "yes". The check in between shows the page data lives under XDG_DATA_HOME.
TEST_F(WindowShellTest, PageStorageSurvivesARestart) {
    start_server();
    EXPECT_EQ(run_once_and_close(0), "before=none");
    EXPECT_TRUE(fs::exists(home_ / "data/vorn/webview"));
    EXPECT_EQ(run_once_and_close(1), "before=yes");
}

TEST(WindowShell, WithoutADisplayExitsWith101) {
    // No display named at all, and one that names a server that is not there.
    for (const char* display : {static_cast<const char*>(nullptr), ":54321"}) {
        SCOPED_TRACE(display ? display : "DISPLAY unset");
        const fs::path dir = make_temp_dir();
        ASSERT_FALSE(dir.empty());
        auto env = without_display_env();
        env.push_back("HOME=" + dir.string());
        env.push_back("ASAN_OPTIONS=detect_leaks=0");
        if (display) env.push_back(std::string("DISPLAY=") + display);
        const pid_t shell =
            spawn({.argv = {VORN_SHELL_PROBE}, .env = env, .output = dir / "out", .errors = dir / "err"});
        ASSERT_GT(shell, 0);
        const auto code = wait_for_exit(shell, exit_limit);
        // A shell still running at the limit is stopped, and the nullopt fails the comparison with
        // 101.
        if (!code) stop(shell);
        EXPECT_EQ(code, 101);
        const std::string errors = read_text(dir / "err");
        EXPECT_EQ(errors.rfind("error while running VORN", 0), 0u) << errors;
        EXPECT_EQ(read_text(dir / "out"), "");
        fs::remove_all(dir);
    }
}

}  // namespace
}  // namespace vorn::test
