// Runs the window shell after building its context, mapping failures to exit code 101.
#include "app/shell/desktop_shell.hpp"

#include <cstdio>

#include "app/shell/shell_context.hpp"
#include "app/shell/window_shell.hpp"

namespace vorn {

namespace {
constexpr int failure_exit_code = 101;

int report(const p2p::Error& error) {
    std::fprintf(stderr, "%s\n", error.describe().c_str());
    std::fflush(stderr);
    return failure_exit_code;
}
}  // namespace

int run_desktop_shell() {
    auto context = create_shell_context();
    if (!context) return report(context.error());
    auto code = run_window_shell(*context);
    if (!code) return report(code.error().context("error while running VORN"));
    return *code;
}

}  // namespace vorn
