// Ends the program for a set-up step that must never fail: its message and
// the cause on standard error, then the exit code of a failed start-up.
#pragma once

#include <string_view>

#include "p2p/base/error.hpp"

namespace vorn {

inline constexpr int kProgramStopExitCode = 101;

// Writes "<message>: <cause>" and ends the process.
[[noreturn]] void stop_program(std::string_view message, const p2p::Error& cause);

}  // namespace vorn
