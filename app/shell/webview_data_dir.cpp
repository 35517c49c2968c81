// Chooses the web view's data folder beside the application's per-user data.
#include "app/shell/webview_data_dir.hpp"

#include "app/startup/data_dir.hpp"

namespace vorn {

std::filesystem::path webview_data_dir(const char* xdg_data_home, const char* home) {
    return app_data_dir(xdg_data_home, home) / "webview";
}

std::filesystem::path webview_data_dir() { return app_data_dir() / "webview"; }

}  // namespace vorn
