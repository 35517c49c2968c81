// The desktop shell's context: everything the window shell needs, built once
// at start-up on a thread of its own with a large stack.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "app/shell/window_config.hpp"
#include "p2p/base/result.hpp"

namespace vorn {

// Tightly packed 8-bit RGBA rows.
struct RgbaImage {
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> pixels;
};

struct ShellContext {
    PackageInfo package = package_info;
    WindowConfig window = main_window;
    RgbaImage icon;
    // Shell commands the page may call: none. The page talks to the
    // application over its WebSocket only.
    std::vector<std::string> allowed_commands;
};

// The window icon as the PNG file compiled into the program (icons/32x32.png).
std::span<const std::uint8_t> window_icon_png();

// Decodes a PNG into RGBA.
p2p::Result<RgbaImage> decode_png(std::span<const std::uint8_t> png);

// Builds the context on the calling thread.
p2p::Result<ShellContext> build_shell_context();

struct BuilderThread {
    const char* name;  // at most 15 characters (the kernel's limit)
    std::size_t stack_bytes;
};
inline constexpr BuilderThread shell_context_thread{"shell-context", 8u * 1024 * 1024};

// Runs `build` on a new thread described by `thread` and waits for it. Fails with
// "unable to create thread with 8MiB stack" when the thread cannot start and
// with "generated context panicked during its creation" when `build` fails or throws.
p2p::Result<ShellContext> build_on_thread(const std::function<p2p::Result<ShellContext>()>& build,
                                          const BuilderThread& thread);

// build_shell_context() on the shell-context thread.
p2p::Result<ShellContext> create_shell_context();

}  // namespace vorn
