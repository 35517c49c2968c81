// Runs the window shell after building its context.
#include "app/shell/desktop_shell.hpp"

#include "app/shell/shell_context.hpp"
#include "app/shell/window_shell.hpp"

namespace vorn {

p2p::Result<int> run_desktop_shell() {
    auto context = create_shell_context();
    if (!context) return context.error();
    auto code = run_window_shell(*context);
    if (!code) return code.context("error while running VORN");
    return *code;
}

}  // namespace vorn
