// Xvfb start-up through -displayfd, and Xlib property reads for the window tests.
#include "tests/integration/shell_support/x_display.hpp"

#include <X11/Xatom.h>
#include <X11/Xutil.h>
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>

#include "tests/integration/shell_support/child_process.hpp"

namespace vorn::test {

namespace {

// A window may vanish between two requests; Xlib's default handler would end the process.
int ignore_x_error(Display*, XErrorEvent*) { return 0; }

// Collects bytes from the pipe until a newline arrives and returns the text before it, so "3\n"
// yields "3". It polls in 200 ms steps so the 15 s deadline is checked even when nothing comes,
// and any bytes after the first newline are dropped.
std::string read_display_number(int fd) {
    std::string text;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    while (std::chrono::steady_clock::now() < deadline) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 200) <= 0) continue;
        char buf[32];
        const ssize_t n = read(fd, buf, sizeof buf);
        // Zero means every write end is closed, for example because Xvfb ended without writing.
        // Negative means the read failed. Both stop the wait and return an empty string.
        if (n <= 0) break;
        text.append(buf, n);
        if (text.find('\n') != std::string::npos) return text.substr(0, text.find('\n'));
    }
    return {};
}

// Reads the named property from offset 0 without deleting it and copies the bytes into a vector,
// because the Xlib buffer must be freed with XFree. items is reset first, so an absent property or
// a failed request leaves the caller with zero items and an empty vector.
std::vector<unsigned char> property(Display* d, Window w, const char* name, Atom type, int* format,
                                    unsigned long* items) {
    Atom actual = None;
    unsigned long after = 0;
    unsigned char* data = nullptr;
    *items = 0;
    if (XGetWindowProperty(d, w, XInternAtom(d, name, False), 0, 1 << 20, False, type, &actual, format, items,
                           &after, &data) != Success || !data)
        return {};
    // Xlib hands out format-32 items as C longs, so each takes sizeof(long) bytes (8 on a 64-bit
    // build). Format 8 and 16 take 1 and 2 bytes.
    const std::size_t unit = *format == 32 ? sizeof(long) : *format / 8;
    std::vector<unsigned char> out(data, data + *items * unit);
    XFree(data);
    return out;
}

// Gives the raw property bytes as a string. The result is empty when the property is missing or
// has a different type.
std::string text_property(Display* d, Window w, const char* name, Atom type) {
    int format = 0;
    unsigned long items = 0;
    auto bytes = property(d, w, name, type, &format, &items);
    return std::string(bytes.begin(), bytes.end());
}

}  // namespace

// Asks Xvfb to pick a free display itself and write its number to descriptor 3, the pipe's write
// end. Each failure step returns nullptr.
std::unique_ptr<Xvfb> Xvfb::start() {
    if (access("/usr/bin/Xvfb", X_OK) != 0) return nullptr;
    int fds[2];
    if (pipe(fds) != 0) return nullptr;
    std::unique_ptr<Xvfb> x(new Xvfb);
    x->pid_ = spawn({.argv = {"/usr/bin/Xvfb", "-displayfd", "3", "-screen", "0", "1600x1000x24", "-nolisten", "tcp",
                              "-noreset"},
                     .env = environment_without({}),
                     .fd3 = fds[1]});
    // The parent's copy of the write end must be closed. Otherwise the read would never see
    // end-of-file if Xvfb dies without writing, and it would wait out the whole 15 s.
    close(fds[1]);
    // When spawn failed, nothing can ever be written, so the read is skipped.
    const std::string number = x->pid_ > 0 ? read_display_number(fds[0]) : "";
    close(fds[0]);
    // Returning here drops x, and its destructor calls stop on the recorded pid.
    if (number.empty()) return nullptr;
    x->name_ = ":" + number;
    // The handler is set for the whole process before the first connection, so errors about
    // vanished windows are ignored on every display opened here.
    XSetErrorHandler(ignore_x_error);
    x->display_ = XOpenDisplay(x->name_.c_str());
    if (!x->display_) return nullptr;
    return x;
}

// The connection is closed before the server is stopped.
Xvfb::~Xvfb() {
    if (display_) XCloseDisplay(display_);
    stop(pid_);
}

// XSync first, so the server has handled earlier requests. Only IsViewable children are kept,
// meaning mapped windows whose ancestors are also mapped.
std::vector<Window> viewable_toplevels(Display* d) {
    Window root = 0, parent = 0, *children = nullptr;
    unsigned int count = 0;
    std::vector<Window> out;
    XSync(d, False);
    if (!XQueryTree(d, DefaultRootWindow(d), &root, &parent, &children, &count)) return out;
    for (unsigned int i = 0; i < count; ++i) {
        XWindowAttributes attributes{};
        // A window that vanished after XQueryTree makes this call fail. The ignoring error handler
        // swallows the error and the window is skipped.
        if (XGetWindowAttributes(d, children[i], &attributes) && attributes.map_state == IsViewable)
            out.push_back(children[i]);
    }
    if (children) XFree(children);
    return out;
}

WindowFacts describe_window(Display* d, Window w) {
    WindowFacts facts;
    facts.id = w;
    XSync(d, False);
    facts.title = text_property(d, w, "_NET_WM_NAME", XInternAtom(d, "UTF8_STRING", False));
    facts.role = text_property(d, w, "WM_WINDOW_ROLE", XA_STRING);
    XWindowAttributes attributes{};
    if (XGetWindowAttributes(d, w, &attributes)) {
        facts.width = attributes.width;
        facts.height = attributes.height;
        Window child = 0;
        // XGetWindowAttributes gives x and y relative to the parent. Translating the origin to the
        // root window gives screen coordinates, which capture_rgb later uses as a root-window
        // rectangle.
        XTranslateCoordinates(d, w, DefaultRootWindow(d), 0, 0, &facts.x, &facts.y, &child);
    }
    XSizeHints hints{};
    long supplied = 0;
    // Minimum and maximum sizes are filled only when their flag is set. Otherwise they stay empty
    // optionals.
    if (XGetWMNormalHints(d, w, &hints, &supplied)) {
        if (hints.flags & PMinSize) facts.min_size = std::pair{hints.min_width, hints.min_height};
        if (hints.flags & PMaxSize) facts.max_size = std::pair{hints.max_width, hints.max_height};
    }
    int format = 0;
    unsigned long items = 0;
    auto icon = property(d, w, "_NET_WM_ICON", XA_CARDINAL, &format, &items);
    // Format-32 items arrive as longs.
    const auto* longs = reinterpret_cast<const long*>(icon.data());
    // Each long is cut to 32 bits. With no icon, items is 0 and the loop never touches the data
    // pointer.
    for (unsigned long i = 0; i < items; ++i) facts.icon.push_back(static_cast<std::uint32_t>(longs[i]));
    return facts;
}

// Builds a WM_PROTOCOLS client message carrying WM_DELETE_WINDOW. With an empty event mask it goes
// to the client that created the window. XFlush pushes it out, because no reply is waited for.
void send_delete_window(Display* d, Window w) {
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = w;
    event.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = static_cast<long>(XInternAtom(d, "WM_DELETE_WINDOW", False));
    event.xclient.data.l[1] = CurrentTime;
    XSendEvent(d, w, False, NoEventMask, &event);
    XFlush(d);
}

std::vector<std::uint8_t> capture_rgb(Display* d, const WindowFacts& window) {
    std::vector<std::uint8_t> rgb;
    // Read from the root window: that is what is on the screen, children included.
    XImage* image = XGetImage(d, DefaultRootWindow(d), window.x, window.y, window.width, window.height, AllPlanes,
                              ZPixmap);
    // XGetImage fails when the rectangle reaches past the screen. The result is then an empty
    // vector.
    if (!image) return rgb;
    rgb.reserve(static_cast<std::size_t>(window.width) * window.height * 3);
    for (int y = 0; y < window.height; ++y)
        for (int x = 0; x < window.width; ++x) {
            const unsigned long pixel = XGetPixel(image, x, y);  // 24-bit TrueColor on our Xvfb
            // Splits 0xRRGGBB into three bytes. A pixel of 0x204060 becomes 0x20, 0x40, 0x60, the
            // background the shell test looks for.
            rgb.push_back((pixel >> 16) & 0xFF);
            rgb.push_back((pixel >> 8) & 0xFF);
            rgb.push_back(pixel & 0xFF);
        }
    XDestroyImage(image);
    return rgb;
}

bool save_png(const std::vector<std::uint8_t>& rgb, int width, int height, const std::filesystem::path& path) {
    // A capture that failed or has the wrong size is refused. For example, an empty vector against
    // 1200x800 expects 2,880,000 bytes.
    if (rgb.size() != static_cast<std::size_t>(width) * height * 3) return false;
    // The pixbuf wraps the vector's bytes without copying them and has no destroy function, so the
    // vector keeps ownership. It must outlive the save. The row stride width*3 matches the packed
    // rows.
    GdkPixbuf* pixbuf = gdk_pixbuf_new_from_data(rgb.data(), GDK_COLORSPACE_RGB, FALSE, 8, width, height, width * 3,
                                                 nullptr, nullptr);
    GError* error = nullptr;
    const bool ok = gdk_pixbuf_save(pixbuf, path.c_str(), "png", &error, nullptr);
    if (error) g_error_free(error);
    g_object_unref(pixbuf);
    return ok;
}

}  // namespace vorn::test
