// Installing the program's log: the console formatter on standard output, WARN and
// ERROR only.
#pragma once

#include <string_view>

namespace vorn {

// The program's own log target: its tasks name it when something escapes them.
inline constexpr std::string_view kAppLogTarget = "vorn_app";

// Colours stay on unless NO_COLOR holds a non-empty value that is valid UTF-8.
// Null means unset.
bool log_colours_wanted(const char* no_color);

// The process-wide log, filter "warn"; no environment variable changes the filter.
void install_logging();

}  // namespace vorn
