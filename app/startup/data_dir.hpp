// The per-user data directory of the program: where the key file (and the web
// view's data) live.
#pragma once

#include <filesystem>

namespace vorn {

// `$XDG_DATA_HOME/vorn`, else `$HOME/.local/share/vorn`, else the relative `.vorn`
// (in the working directory). Relative or empty variables are ignored, as the XDG
// base directory rules ask. Null means unset.
std::filesystem::path app_data_dir(const char* xdg_data_home, const char* home);

// The same, from the process environment.
std::filesystem::path app_data_dir();

}  // namespace vorn
