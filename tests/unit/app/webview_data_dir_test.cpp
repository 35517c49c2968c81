// The web view's persistent data folder follows the XDG data home rules.
#include "app/shell/webview_data_dir.hpp"

#include <gtest/gtest.h>

namespace vorn {
namespace {

// Same rules as the app data folder, with "webview" appended; an empty HOME counts as unusable,
// like an unset one.
TEST(WebviewDataDir, FollowsTheXdgDataHomeRules) {
    struct Case {
        const char* xdg_data_home;
        const char* home;
        const char* expected;
    };
    const Case cases[] = {
        {"/data", "/home/a", "/data/vorn/webview"},
        {nullptr, "/home/a", "/home/a/.local/share/vorn/webview"},
        {"", "/home/a", "/home/a/.local/share/vorn/webview"},
        {"relative/dir", "/home/a", "/home/a/.local/share/vorn/webview"},  // relative: ignored
        {nullptr, nullptr, ".vorn/webview"},
        {nullptr, "", ".vorn/webview"},
        {nullptr, "relative-home", ".vorn/webview"},
    };
    for (const auto& c : cases) {
        // The failure message shows both inputs, with "(unset)" for a null, because the expected
        // path alone cannot tell the cases apart.
        EXPECT_EQ(webview_data_dir(c.xdg_data_home, c.home), std::filesystem::path(c.expected))
            << (c.xdg_data_home ? c.xdg_data_home : "(unset)") << " / " << (c.home ? c.home : "(unset)");
    }
}

}  // namespace
}  // namespace vorn
