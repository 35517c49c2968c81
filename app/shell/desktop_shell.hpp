// The last two start-up steps: build the shell context, then run the window.
#pragma once

namespace vorn {

// Builds the shell context on its own thread and runs the window shell on the
// calling (main) thread. Gives the process exit code: the loop's code (0) after
// the window is closed, or 101 after writing the failure to standard error.
int run_desktop_shell();

}  // namespace vorn
