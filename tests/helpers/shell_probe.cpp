// Runs only the desktop window shell, so the window tests can start, inspect
// and close the real window without the rest of the application. A failure
// ends it as it ends the program.
#include <cstdio>

#include "app/shell/desktop_shell.hpp"
#include "app/startup/startup_failure.hpp"

int main() {
    auto code = vorn::run_desktop_shell();
    if (code) return *code;
    std::fprintf(stderr, "%s\n", code.error().describe().c_str());
    return vorn::kStartupFailureExitCode;
}
