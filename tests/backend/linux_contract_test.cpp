// The desktop table on the real desktop, run under Xvfb (see CMakeLists.txt).
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <thread>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <platform/linux/desktop.hpp>

#include <gtest/gtest.h>

#include "contract.hpp"
#include "support/shell_fixture.hpp"

// Xlib last: it defines `Status` as a macro.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/shape.h>
#include <gdk/gdkx.h>
#undef Status

namespace {

class LinuxHarness final : public contract::Harness {
public:
    std::unique_ptr<platform::Backend> make_backend(std::chrono::milliseconds call_limit) override {
        platform::linux_desktop::DesktopOptions options;
        options.call_limit = call_limit;
        auto backend = platform::linux_desktop::create_backend({"contract-test"}, options);
        // The display is open now; every event of every window passes here first.
        gdk_window_add_filter(nullptr, &LinuxHarness::follow, this);
        return backend;
    }
    bool pump_until(const std::function<bool()>& pred, std::chrono::milliseconds limit) override {
        auto deadline = std::chrono::steady_clock::now() + limit;
        while (!pred()) {
            if (std::chrono::steady_clock::now() >= deadline) return false;
            if (!g_main_context_iteration(nullptr, FALSE)) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return true;
    }
    // Every window the desktop builds is a toplevel titled after its label.
    bool holds_window(const std::string& label) override {
        GList* toplevels = gtk_window_list_toplevels();
        bool found = false;
        for (GList* item = toplevels; item; item = item->next) {
            const char* title = gtk_window_get_title(GTK_WINDOW(item->data));
            auto* widget = GTK_WIDGET(item->data);
            if (title && label == title && !gtk_widget_in_destruction(widget)) found = true;
        }
        g_list_free(toplevels);
        return found;
    }
    // The engine's own way to end a view's web process, which it reports as terminated.
    platform::PageEndReason end_page_process(const std::string& label) override {
        GList* toplevels = gtk_window_list_toplevels();
        for (GList* item = toplevels; item; item = item->next) {
            const char* title = gtk_window_get_title(GTK_WINDOW(item->data));
            GtkWidget* child = gtk_bin_get_child(GTK_BIN(item->data));
            if (title && label == title && child && WEBKIT_IS_WEB_VIEW(child))
                webkit_web_view_terminate_web_process(WEBKIT_WEB_VIEW(child));
        }
        g_list_free(toplevels);
        return platform::PageEndReason::terminated;
    }
    std::optional<bool> takes_pointer(const std::string& label) override {
        auto xid = xid_of(label);
        if (!xid) return std::nullopt;
        auto geometry = geometry_of(*xid);
        int count = 0;
        int ordering = 0;
        XRectangle* rectangles = XShapeGetRectangles(display(), *xid, ShapeInput, &count, &ordering);
        bool whole = false;
        for (int i = 0; i < count; ++i) {
            const auto& r = rectangles[i];
            whole = whole || (r.x <= 0 && r.y <= 0 && r.x + r.width >= static_cast<int>(geometry.size.width) &&
                              r.y + r.height >= static_cast<int>(geometry.size.height));
        }
        if (rectangles) XFree(rectangles);
        return whole;
    }
    std::optional<contract::ServerView> server_view(const std::string& label) override {
        auto xid = xid_of(label);
        if (!xid) return std::nullopt;
        // Every notice the server sent until now, followed.
        XSync(display(), False);
        while (gdk_events_pending()) g_main_context_iteration(nullptr, FALSE);
        contract::ServerView view;
        view.now = geometry_of(*xid);
        if (auto found = mapped_.find(*xid); found != mapped_.end()) view.when_mapped = found->second;
        XSizeHints hints{};
        long supplied = 0;
        if (!XGetWMNormalHints(display(), *xid, &hints, &supplied)) hints.flags = 0;
        view.min_size = hints.flags & PMinSize ? platform::PhysicalSize{static_cast<unsigned>(hints.min_width),
                                                                        static_cast<unsigned>(hints.min_height)}
                                               : platform::PhysicalSize{0, 0};
        view.max_size = hints.flags & PMaxSize ? platform::PhysicalSize{static_cast<unsigned>(hints.max_width),
                                                                        static_cast<unsigned>(hints.max_height)}
                                               : platform::PhysicalSize{UINT_MAX, UINT_MAX};
        return view;
    }

private:
    static Display* display() { return GDK_DISPLAY_XDISPLAY(gdk_display_get_default()); }

    // The X window of a shown window, by its title.
    std::optional<Window> xid_of(const std::string& label) {
        GList* toplevels = gtk_window_list_toplevels();
        std::optional<Window> xid;
        for (GList* item = toplevels; item; item = item->next) {
            const char* title = gtk_window_get_title(GTK_WINDOW(item->data));
            GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(item->data));
            if (title && label == title && gdk && GDK_IS_X11_WINDOW(gdk)) xid = gdk_x11_window_get_xid(gdk);
        }
        g_list_free(toplevels);
        return xid;
    }

    // All zero for a window that is gone, as one may be by the time its notice is read.
    static contract::Geometry geometry_of(Window xid) {
        Window root = 0;
        Window child = 0;
        int x = 0, y = 0;
        unsigned width = 0, height = 0, border = 0, depth = 0;
        gdk_x11_display_error_trap_push(gdk_display_get_default());
        if (XGetGeometry(display(), xid, &root, &x, &y, &width, &height, &border, &depth))
            XTranslateCoordinates(display(), xid, root, 0, 0, &x, &y, &child);
        gdk_x11_display_error_trap_pop_ignored(gdk_display_get_default());
        return {{x, y}, {width, height}};
    }

    // The geometry each window had when it was mapped, from the server's own notices in the order
    // it sent them: a window placed after it was mapped shows up here. Without a window manager
    // under Xvfb, a toplevel's parent is the root, so a notice's position is the screen's.
    static GdkFilterReturn follow(GdkXEvent* xevent, GdkEvent*, gpointer data) {
        auto* self = static_cast<LinuxHarness*>(data);
        const auto* event = static_cast<const XEvent*>(xevent);
        if (event->type == ConfigureNotify && event->xconfigure.event == event->xconfigure.window) {
            const auto& c = event->xconfigure;
            self->configured_[c.window] = {{c.x, c.y},
                                           {static_cast<unsigned>(c.width), static_cast<unsigned>(c.height)}};
        } else if (event->type == MapNotify && event->xmap.event == event->xmap.window) {
            auto found = self->configured_.find(event->xmap.window);
            self->mapped_[event->xmap.window] =
                found != self->configured_.end() ? found->second : geometry_of(event->xmap.window);
        } else if (event->type == UnmapNotify && event->xunmap.event == event->xunmap.window) {
            self->mapped_.erase(event->xunmap.window);
        }
        return GDK_FILTER_CONTINUE;
    }

    std::map<Window, contract::Geometry> configured_;
    std::map<Window, contract::Geometry> mapped_;
};

} // namespace

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    // The engine's storage and caches go to a private folder.
    auto home = nalvo::testing::make_temp_dir("nalvo-contract-home-");
    setenv("HOME", home.c_str(), 1);
    setenv("XDG_CONFIG_HOME", (home / "config").c_str(), 1);
    setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
    setenv("XDG_CACHE_HOME", (home / "cache").c_str(), 1);
    setenv("NO_AT_BRIDGE", "1", 1);
    contract::install(std::make_unique<LinuxHarness>());
    int status = RUN_ALL_TESTS();
    contract::uninstall();
    std::error_code ignored;
    std::filesystem::remove_all(home, ignored);
    // Ends as the shell does: the engine's and the font library's process-wide caches are
    // never freed, so a leak check at exit would only report theirs.
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(status);
}
