// Chooses the data directory by the XDG base directory rules.
#include "app/startup/data_dir.hpp"

#include <cstdlib>

namespace vorn {

namespace {
bool usable(const char* dir) { return dir && dir[0] == '/'; }
}  // namespace

std::filesystem::path app_data_dir(const char* xdg_data_home, const char* home) {
    if (usable(xdg_data_home)) return std::filesystem::path(xdg_data_home) / "vorn";
    if (usable(home)) return std::filesystem::path(home) / ".local/share/vorn";
    return ".vorn";
}

std::filesystem::path app_data_dir() { return app_data_dir(std::getenv("XDG_DATA_HOME"), std::getenv("HOME")); }

}  // namespace vorn
