// The exit code of a failed start-up step (the window closed normally gives 0).
#pragma once

namespace vorn {

inline constexpr int kStartupFailureExitCode = 101;

}  // namespace vorn
