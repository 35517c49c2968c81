// The last two start-up steps: build the shell context, then run the window.
#pragma once

#include "p2p/base/result.hpp"

namespace vorn {

// Builds the shell context on its own thread and runs the window shell on the
// calling (main) thread. Gives the loop's exit code (0) after the window is
// closed, or the failure: the context could not be built, or "error while
// running VORN" around why the window could not be shown.
p2p::Result<int> run_desktop_shell();

}  // namespace vorn
