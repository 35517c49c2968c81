// The desktop window: one GTK window holding a web view on the chat page.
#pragma once

#include "app/shell/shell_context.hpp"
#include "p2p/base/result.hpp"

namespace vorn {

// Opens the window described by `context` and runs the GTK main loop on the
// calling thread (which must be the main thread) until the window is closed.
// Gives the loop's exit code, 0 after a normal close, or an error when there is
// no display to open the window on.
p2p::Result<int> run_window_shell(const ShellContext& context);

}  // namespace vorn
