// Where the web view keeps its persistent data (local storage, caches) between runs.
#pragma once

#include <filesystem>

namespace vorn {

// `$XDG_DATA_HOME/vorn/webview`, else `$HOME/.local/share/vorn/webview`, else the
// relative `.vorn/webview`. Relative or empty variables are ignored, as the XDG
// base directory rules ask. Null means unset.
std::filesystem::path webview_data_dir(const char* xdg_data_home, const char* home);

// The same, from the process environment.
std::filesystem::path webview_data_dir();

}  // namespace vorn
