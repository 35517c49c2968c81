// Runs only the desktop window shell, so the window tests can start, inspect
// and close the real window without the rest of the application.
#include "app/shell/desktop_shell.hpp"

int main() { return vorn::run_desktop_shell(); }
