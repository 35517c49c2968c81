// Structured log events: a level, a target (the module that logs) and one
// formatted message. The text is formatted only when the level passes the
// installed filter, so disabled lines cost one atomic load.
#pragma once

#include <fmt/format.h>

#include <memory>
#include <string>
#include <string_view>

namespace spdlog::sinks {
class sink;
}

namespace p2p::log {

enum class Level { Off = 0, Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

bool enabled(Level level) noexcept;
void emit(Level level, std::string_view target, std::string message);

// Installs `sink` as the process-wide destination, admitting `max_level` and
// everything more severe.
void install(std::shared_ptr<spdlog::sinks::sink> sink, Level max_level);
void set_max_level(Level max_level) noexcept;

template <class... A>
void error(std::string_view target, fmt::format_string<A...> f, A&&... a) {
    if (enabled(Level::Error)) emit(Level::Error, target, fmt::format(f, std::forward<A>(a)...));
}
template <class... A>
void warn(std::string_view target, fmt::format_string<A...> f, A&&... a) {
    if (enabled(Level::Warn)) emit(Level::Warn, target, fmt::format(f, std::forward<A>(a)...));
}
template <class... A>
void info(std::string_view target, fmt::format_string<A...> f, A&&... a) {
    if (enabled(Level::Info)) emit(Level::Info, target, fmt::format(f, std::forward<A>(a)...));
}
template <class... A>
void debug(std::string_view target, fmt::format_string<A...> f, A&&... a) {
    if (enabled(Level::Debug)) emit(Level::Debug, target, fmt::format(f, std::forward<A>(a)...));
}
template <class... A>
void trace(std::string_view target, fmt::format_string<A...> f, A&&... a) {
    if (enabled(Level::Trace)) emit(Level::Trace, target, fmt::format(f, std::forward<A>(a)...));
}

}  // namespace p2p::log
