// The real `vorn` program: start-up writes the key file, refuses a broken one, and
// without a display ends with 101 after the window shell fails.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "tests/integration/shell_support/child_process.hpp"
#include "tests/integration/shell_support/net_namespace.hpp"

namespace vorn::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Each test gets a fresh temporary directory, used as HOME and as the root of XDG_DATA_HOME. When
// possible, vorn also runs in its own network namespace.
class VornProcessTest : public testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/vorn-process-XXXXXX";
        const char* made = mkdtemp(pattern);
        ASSERT_TRUE(made);
        dir_ = made;
        // Its own network namespace when possible, so that its port 9090 meets nobody.
        const std::string test = testing::UnitTest::GetInstance()->current_test_info()->name();
        // The pid plus the first six characters of the test name keep namespace names apart across
        // parallel runs. When creation fails, ns_ stays null and vorn runs in the host namespace.
        ns_ = NetNamespace::create("vorn-proc-" + std::to_string(getpid()) + "-" + test.substr(0, 6));
    }
    void TearDown() override {
        // The namespace is removed before the directory vorn wrote into.
        ns_.reset();
        fs::remove_all(dir_);
    }

    // Runs vorn with no display; its exit code.
    std::optional<int> run_vorn() {
        // The inherited values are stripped first so the ones pushed below are the only ones.
        // Dropping DISPLAY and WAYLAND_DISPLAY leaves vorn with no display.
        auto env = environment_without({"DISPLAY", "WAYLAND_DISPLAY", "XDG_DATA_HOME", "HOME", "ASAN_OPTIONS", "NO_COLOR"});
        env.push_back("XDG_DATA_HOME=" + (dir_ / "data").string());
        env.push_back("HOME=" + dir_.string());
        env.push_back("ASAN_OPTIONS=detect_leaks=0");
        std::vector<std::string> argv;
        // With a namespace, vorn is started through "ip netns exec <name>". Without one it is
        // started directly.
        if (ns_) argv = {"ip", "netns", "exec", ns_->name()};
        argv.push_back(VORN_BINARY);
        const pid_t child = spawn({.argv = argv, .env = env, .output = dir_ / "out", .errors = dir_ / "err"});
        if (child <= 0) return std::nullopt;
        // After 60 s without an exit the child is stopped and nullopt is returned, which fails the
        // comparison with 101.
        auto code = wait_for_exit(child, 60s);
        if (!code) stop(child);
        return code;
    }

    // The key sits under XDG_DATA_HOME, so it stays inside the temporary directory.
    fs::path key_file() const { return dir_ / "data/vorn/identity.key"; }
    std::string errors() const { return read_text(dir_ / "err"); }

    fs::path dir_;
    std::unique_ptr<NetNamespace> ns_;
};

TEST_F(VornProcessTest, CreatesAnOwnerOnlyKeyFileAndEndsWith101WithoutADisplay) {
    EXPECT_EQ(run_vorn(), 101);
    EXPECT_EQ(errors().rfind("error while running VORN", 0), 0u) << errors();
    ASSERT_TRUE(fs::exists(key_file()));
    EXPECT_EQ(fs::file_size(key_file()), 64u);
    struct stat info {};
    ASSERT_EQ(stat(key_file().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600);

    // The next run keeps the same key.
    const std::string first = read_text(key_file());
    EXPECT_EQ(run_vorn(), 101);
    EXPECT_EQ(read_text(key_file()), first);
    EXPECT_EQ(read_text(dir_ / "out"), "") << "nothing below WARN is logged";
}

TEST_F(VornProcessTest, RefusesABrokenKeyFileAndLeavesItAlone) {
    fs::create_directories(key_file().parent_path());
    // 63 bytes is one short of the 64-byte key file the first test expects.
    const std::string broken(63, '\x2a');
    std::ofstream(key_file(), std::ios::binary) << broken;
    EXPECT_EQ(run_vorn(), 101);
    EXPECT_EQ(errors().rfind("Failed to create identity", 0), 0u) << errors();
    // The identity error must come first, and the shell's message must be absent. Together they
    // show start-up stopped before any window was tried.
    EXPECT_EQ(errors().find("error while running VORN"), std::string::npos) << "no window is tried";
    EXPECT_EQ(read_text(key_file()), broken);
}

}  // namespace
}  // namespace vorn::test
