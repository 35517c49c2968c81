// The console formatter: one line per event, in the shape common structured
// loggers print by default:
//   2026-12-16T01:26:27.123456Z  WARN vorn_core::network: Failed to dial ...
#pragma once

#include <cstdio>
#include <memory>

namespace spdlog::sinks {
class sink;
}

namespace p2p::log {

// A sink writing formatted lines to `out`, with ANSI colours when `colours`.
std::shared_ptr<spdlog::sinks::sink> make_console_sink(std::FILE* out, bool colours);

}  // namespace p2p::log
