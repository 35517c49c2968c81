// GTK 3 + WebKitGTK window shell. The page gets scripts and persistent storage,
// and no way to call into the shell: no script message handler is registered.
#include "app/shell/window_shell.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <string>

#include "app/shell/webview_data_dir.hpp"

namespace vorn {

namespace {

// Tries the first load again until the local server answers: the server's task
// starts just before the window does and may not be listening yet.
constexpr guint retry_interval_ms = 200;

struct FirstLoad {
    WebKitWebView* view = nullptr;
    std::string url;
    bool answered = false;
    guint retry_timer = 0;
};

gboolean retry_first_load(gpointer data) {
    auto* load = static_cast<FirstLoad*>(data);
    load->retry_timer = 0;
    webkit_web_view_load_uri(load->view, load->url.c_str());
    return G_SOURCE_REMOVE;
}

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
    if (event == WEBKIT_LOAD_COMMITTED) static_cast<FirstLoad*>(data)->answered = true;
}

gboolean on_load_failed(WebKitWebView*, WebKitLoadEvent, gchar*, GError* error, gpointer data) {
    auto* load = static_cast<FirstLoad*>(data);
    if (load->answered || g_error_matches(error, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED))
        return FALSE;
    if (load->retry_timer == 0) load->retry_timer = g_timeout_add(retry_interval_ms, retry_first_load, load);
    return TRUE;  // handled: no error page while we wait for the server
}

WebKitWebContext* persistent_web_context() {
    const auto dir = webview_data_dir();
    const std::string data = (dir / "data").string();
    const std::string cache = (dir / "cache").string();
    g_mkdir_with_parents(data.c_str(), 0700);
    g_mkdir_with_parents(cache.c_str(), 0700);
    WebKitWebsiteDataManager* manager = webkit_website_data_manager_new(
        "base-data-directory", data.c_str(), "base-cache-directory", cache.c_str(), nullptr);
    WebKitWebContext* web = webkit_web_context_new_with_website_data_manager(manager);
    g_object_unref(manager);  // the context holds its own reference
    return web;
}

GdkPixbuf* icon_pixbuf(const RgbaImage& icon) {
    // Borrows the pixels; the context outlives the window.
    return gdk_pixbuf_new_from_data(icon.pixels.data(), GDK_COLORSPACE_RGB, TRUE, 8, icon.width,
                                    icon.height, icon.width * 4, nullptr, nullptr);
}

}  // namespace

p2p::Result<int> run_window_shell(const ShellContext& context) {
    const std::string prgname(context.package.package_name);
    g_set_prgname(prgname.c_str());
    if (!gtk_init_check(nullptr, nullptr)) return p2p::fail("cannot open a display");
    g_set_application_name(std::string(context.package.product_name).c_str());

    const WindowConfig& config = context.window;
    WebKitWebContext* web = persistent_web_context();
    auto* view = WEBKIT_WEB_VIEW(webkit_web_view_new_with_context(web));
    webkit_settings_set_enable_javascript(webkit_web_view_get_settings(view), TRUE);

    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), std::string(config.title).c_str());
    gtk_window_set_role(GTK_WINDOW(window), std::string(config.label).c_str());
    gtk_window_set_default_size(GTK_WINDOW(window), config.width, config.height);
    GdkGeometry limits{};
    limits.min_width = config.min_width;
    limits.min_height = config.min_height;
    gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &limits, GDK_HINT_MIN_SIZE);
    if (!context.icon.pixels.empty()) {
        GdkPixbuf* icon = icon_pixbuf(context.icon);
        gtk_window_set_icon(GTK_WINDOW(window), icon);
        g_object_unref(icon);
    }
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);

    FirstLoad first_load{view, std::string(config.url)};
    g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), &first_load);
    g_signal_connect(view, "load-failed", G_CALLBACK(on_load_failed), &first_load);

    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
    webkit_web_view_load_uri(view, first_load.url.c_str());
    gtk_widget_show_all(window);
    gtk_main();

    if (first_load.retry_timer) g_source_remove(first_load.retry_timer);
    g_object_unref(web);
    return 0;
}

}  // namespace vorn
