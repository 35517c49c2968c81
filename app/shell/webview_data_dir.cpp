// Chooses the web view's data folder beside the application's per-user data.
#include "app/shell/webview_data_dir.hpp"

#include <cstdlib>

namespace vorn {

namespace {
bool usable(const char* dir) { return dir && dir[0] == '/'; }
}  // namespace

std::filesystem::path webview_data_dir(const char* xdg_data_home, const char* home) {
    std::filesystem::path base;
    if (usable(xdg_data_home))
        base = std::filesystem::path(xdg_data_home) / "vorn";
    else if (usable(home))
        base = std::filesystem::path(home) / ".local/share/vorn";
    else
        base = ".vorn";
    return base / "webview";
}

std::filesystem::path webview_data_dir() {
    return webview_data_dir(std::getenv("XDG_DATA_HOME"), std::getenv("HOME"));
}

}  // namespace vorn
