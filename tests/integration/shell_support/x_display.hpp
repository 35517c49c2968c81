// A private Xvfb display and the few Xlib queries the window tests make on it.
#pragma once

#include <X11/Xlib.h>

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vorn::test {

// An Xvfb server on a free display number, ended when this is destroyed.
class Xvfb {
public:
    // Nothing when Xvfb is not installed or does not come up.
    static std::unique_ptr<Xvfb> start();
    ~Xvfb();
    const std::string& name() const { return name_; }  // e.g. ":3"
    Display* display() const { return display_; }

private:
    Xvfb() = default;
    pid_t pid_ = -1;
    std::string name_;
    Display* display_ = nullptr;
};

struct WindowFacts {
    Window id = 0;
    std::string title;  // _NET_WM_NAME
    std::string role;   // WM_WINDOW_ROLE
    int x = 0, y = 0, width = 0, height = 0;
    std::optional<std::pair<int, int>> min_size;  // from WM_NORMAL_HINTS
    std::optional<std::pair<int, int>> max_size;
    std::vector<std::uint32_t> icon;  // _NET_WM_ICON: width, height, then ARGB pixels
};

// The mapped top-level windows (children of the root window).
std::vector<Window> viewable_toplevels(Display* display);

WindowFacts describe_window(Display* display, Window window);

// Asks the window to close, as a window manager does.
void send_delete_window(Display* display, Window window);

// The window's on-screen pixels as tightly packed RGB rows.
std::vector<std::uint8_t> capture_rgb(Display* display, const WindowFacts& window);

bool save_png(const std::vector<std::uint8_t>& rgb, int width, int height, const std::filesystem::path& path);

}  // namespace vorn::test
