// Builds the shell context; the build runs on its own thread with an 8 MiB stack.
#include "app/shell/shell_context.hpp"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <pthread.h>

#include <cstring>
#include <exception>
#include <optional>
#include <system_error>

#include "generated/window_icon_png.hpp"

namespace vorn {

std::span<const std::uint8_t> window_icon_png() { return embedded::window_icon_png; }

p2p::Result<RgbaImage> decode_png(std::span<const std::uint8_t> png) {
    // The loader accepts a cut-off file and fills in the rest, so insist on the
    // closing IEND chunk ourselves.
    static constexpr std::uint8_t iend[] = {0, 0, 0, 0, 'I', 'E', 'N', 'D', 0xAE, 0x42, 0x60, 0x82};
    // The last 12 bytes must match the closing chunk exactly. Input shorter than 12 bytes fails
    // here too, before any loader is made.
    if (png.size() < sizeof iend || std::memcmp(png.data() + png.size() - sizeof iend, iend, sizeof iend) != 0)
        return p2p::fail("cannot decode PNG: the file is incomplete");
    // The loader is bound to the PNG type, so data in another format fails at write or close.
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
    if (!loader) return p2p::fail("no PNG loader");
    GError* error = nullptr;
    bool ok = gdk_pixbuf_loader_write(loader, png.data(), png.size(), &error);
    // close() must run even after a failed write to release the loader's state.
    ok = gdk_pixbuf_loader_close(loader, ok ? &error : nullptr) && ok;
    if (!ok) {
        // The message is copied into a std::string before the GError is freed.
        std::string text = error ? error->message : "unreadable PNG";
        if (error) g_error_free(error);
        g_object_unref(loader);
        return p2p::fail("cannot decode PNG: " + text);
    }
    // The loader owns this pixbuf. add_alpha makes an independent copy, so unreferencing the
    // loader right after leaves `rgba` usable.
    GdkPixbuf* decoded = gdk_pixbuf_loader_get_pixbuf(loader);
    // FALSE means no colour is made transparent: existing alpha is kept, and an image without
    // alpha becomes fully opaque.
    GdkPixbuf* rgba = gdk_pixbuf_add_alpha(decoded, FALSE, 0, 0, 0);  // a copy, always with alpha
    g_object_unref(loader);
    if (!rgba) return p2p::fail("cannot convert PNG to RGBA");

    RgbaImage image;
    image.width = gdk_pixbuf_get_width(rgba);
    image.height = gdk_pixbuf_get_height(rgba);
    // Rows may carry padding, so the stride can exceed width × 4. Copying row by row drops the
    // padding. For example, a 32-pixel row copies 128 bytes whatever the stride.
    const int stride = gdk_pixbuf_get_rowstride(rgba);
    const guchar* rows = gdk_pixbuf_read_pixels(rgba);
    const std::size_t row_bytes = static_cast<std::size_t>(image.width) * 4;
    image.pixels.resize(row_bytes * image.height);
    for (int y = 0; y < image.height; ++y)
        std::memcpy(image.pixels.data() + y * row_bytes, rows + static_cast<std::size_t>(y) * stride, row_bytes);
    g_object_unref(rgba);
    return image;
}

p2p::Result<ShellContext> build_shell_context() {
    auto icon = decode_png(window_icon_png());
    if (!icon) return icon.context("window icon");
    // Any other size fails, even a PNG that decodes correctly.
    if (icon->width != 32 || icon->height != 32) return p2p::fail("window icon is not 32 x 32 pixels");
    ShellContext context;
    context.icon = std::move(*icon);
    return context;
}

namespace {

// The job lives on the caller's stack and is shared with the build thread. The caller reads
// `result` only after pthread_join, so the thread's writes are visible.
struct BuildJob {
    const std::function<p2p::Result<ShellContext>()>* build;
    const char* name;
    std::optional<p2p::Result<ShellContext>> result;
};

void* run_build_job(void* arg) {
    auto* job = static_cast<BuildJob*>(arg);
    // The name must fit in 15 characters. "shell-context" has 13. The return value is not checked,
    // so a failed naming does not stop the build.
    pthread_setname_np(pthread_self(), job->name);
    // Nothing may leave the thread as an exception; a throw counts as a failed build.
    try {
        job->result.emplace((*job->build)());
    } catch (const std::exception& e) {
        job->result.emplace(p2p::fail(e.what()));
    } catch (...) {
        job->result.emplace(p2p::fail("unknown exception"));
    }
    return nullptr;
}

// pthread functions return their error number directly, so it is wrapped as a generic-category
// error code.
p2p::Failure thread_failure(int code) {
    return p2p::fail(p2p::Error(std::error_code(code, std::generic_category()))
                         .context("unable to create thread with 8MiB stack"));
}

}  // namespace

p2p::Result<ShellContext> build_on_thread(const std::function<p2p::Result<ShellContext>()>& build,
                                          const BuilderThread& thread) {
    BuildJob job{&build, thread.name, std::nullopt};
    pthread_attr_t attr;
    if (int rc = pthread_attr_init(&attr)) return thread_failure(rc);
    pthread_t id;
    // Setting the stack size can fail, for example below the system minimum. pthread_create is
    // then skipped, and the same failure path reports the code.
    int rc = pthread_attr_setstacksize(&attr, thread.stack_bytes);
    if (rc == 0) rc = pthread_create(&id, &attr, run_build_job, &job);
    // The attribute object is destroyed on both paths. pthread_create has already taken what it
    // needs from it.
    pthread_attr_destroy(&attr);
    if (rc) return thread_failure(rc);
    pthread_join(id, nullptr);

    // run_build_job always fills `result`, so "no result" is only a fallback. A returned failure
    // and a caught exception both end up under the same context message.
    if (!job.result || !*job.result) {
        p2p::Error cause = job.result ? job.result->error() : p2p::Error("no result");
        return p2p::fail(cause.context("generated context panicked during its creation"));
    }
    return std::move(*job.result);
}

p2p::Result<ShellContext> create_shell_context() {
    // The function is wrapped in a temporary std::function that lives until build_on_thread
    // returns, after the join.
    return build_on_thread(build_shell_context, shell_context_thread);
}

}  // namespace vorn
