// The desktop table on the real desktop, run under Xvfb (see CMakeLists.txt).
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <span>
#include <string_view>
#include <thread>

#include <spawn.h>
#include <sys/wait.h>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <platform/linux/desktop.hpp>

#include <gtest/gtest.h>

#include "contract.hpp"
#include "support/shell_fixture.hpp"

// Xlib last: it defines `Status` as a macro.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xrandr.h>
#include <X11/extensions/shape.h>
#include <gdk/gdkx.h>
#undef Status

namespace {

// The monitors every run of the table has on its one X screen (see CMakeLists.txt): the primary
// one, one narrower than a quick-capture window, and one below it.
struct MonitorPlace {
    const char* name;
    int x, y, width, height;
};
constexpr MonitorPlace kMonitors[] = {
    {"primary", 0, 0, 1280, 1024},
    {"narrow", 1280, 0, 640, 480},
    {"below", 1280, 480, 1024, 544},
};

// Several monitors on one screen, as RandR describes them to every client; the first takes the
// place of the screen's own monitor and is the primary one. The connection that made them stays
// open until the run ends: the server forgets them when it resets, as it does once it has no
// client left.
Display* lay_out_monitors() {
    Display* display = XOpenDisplay(nullptr);
    if (!display) return nullptr;
    Window root = DefaultRootWindow(display);
    XRRScreenResources* resources = XRRGetScreenResources(display, root);
    bool done = resources && resources->noutput > 0;
    for (const auto& place : kMonitors) {
        if (!done) break;
        bool first = &place == &kMonitors[0];
        XRRMonitorInfo* monitor = XRRAllocateMonitor(display, first ? 1 : 0);
        monitor->name = XInternAtom(display, place.name, False);
        monitor->primary = first;
        monitor->x = place.x;
        monitor->y = place.y;
        monitor->width = place.width;
        monitor->height = place.height;
        // About 96 dots per inch.
        monitor->mwidth = place.width * 254 / 960;
        monitor->mheight = place.height * 254 / 960;
        if (first) monitor->outputs[0] = resources->outputs[0];
        XRRSetMonitor(display, root, monitor);
        XRRFreeMonitors(monitor);
    }
    if (resources) XRRFreeScreenResources(resources);
    int count = 0;
    XRRMonitorInfo* monitors = XRRGetMonitors(display, root, False, &count);
    if (monitors) XRRFreeMonitors(monitors);
    if (done && count == static_cast<int>(std::size(kMonitors))) return display;
    XCloseDisplay(display);
    return nullptr;
}

// A window manager of the run's own, managing the screen until it is stopped.
class WindowManager {
public:
    explicit WindowManager(const std::string& program) {
        char* argv[] = {const_cast<char*>(program.c_str()), nullptr};
        if (posix_spawnp(&pid_, program.c_str(), nullptr, nullptr, argv, environ) != 0) pid_ = -1;
    }
    ~WindowManager() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGTERM);
        ::waitpid(pid_, nullptr, 0);
    }
    // Whether it manages the screen (it names itself on the root window) within the limit.
    bool managing(std::chrono::seconds limit) const {
        Display* display = XOpenDisplay(nullptr);
        if (!display || pid_ <= 0) return false;
        Atom check = XInternAtom(display, "_NET_SUPPORTING_WM_CHECK", False);
        bool found = false;
        for (auto end = std::chrono::steady_clock::now() + limit; !found && std::chrono::steady_clock::now() < end;) {
            Atom type = 0;
            int format = 0;
            unsigned long items = 0, after = 0;
            unsigned char* data = nullptr;
            if (XGetWindowProperty(display, DefaultRootWindow(display), check, 0, 1, False, AnyPropertyType, &type,
                                   &format, &items, &after, &data) == Success)
                found = items > 0;
            if (data) XFree(data);
            if (!found) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        XCloseDisplay(display);
        return found;
    }

private:
    pid_t pid_ = -1;
};

class LinuxHarness final : public contract::Harness {
public:
    explicit LinuxHarness(bool managed) : managed_(managed) {}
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

    // GDK lists only the monitors that have an output of their own, and Xvfb has one; the
    // others are the window manager's (through Xinerama) and the X server's.
    std::vector<platform::Monitor> unlisted_monitors() override {
        std::vector<platform::Monitor> monitors;
        for (const auto& place : std::span(kMonitors).subspan(1)) {
            platform::Monitor m;
            m.name = place.name;
            m.position = m.work_area_position = {place.x, place.y};
            m.size = m.work_area_size = {static_cast<unsigned>(place.width), static_cast<unsigned>(place.height)};
            monitors.push_back(std::move(m));
        }
        return monitors;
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
            // A window manager maps a window inside a frame of its own, whose place its notices
            // give: the window's own place on the screen is read as it is mapped.
            auto found = self->managed_ ? self->configured_.end() : self->configured_.find(event->xmap.window);
            self->mapped_[event->xmap.window] =
                found != self->configured_.end() ? found->second : geometry_of(event->xmap.window);
        } else if (event->type == UnmapNotify && event->xunmap.event == event->xunmap.window) {
            self->mapped_.erase(event->xunmap.window);
        }
        return GDK_FILTER_CONTINUE;
    }

    bool managed_;
    std::map<Window, contract::Geometry> configured_;
    std::map<Window, contract::Geometry> mapped_;
};

} // namespace

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    // --window-manager=PROGRAM: the table runs under that window manager.
    std::string manager;
    for (int i = 1; i < argc; ++i)
        if (std::string_view arg = argv[i]; arg.starts_with("--window-manager=")) manager = arg.substr(17);
    Display* monitors = lay_out_monitors();
    if (!monitors) {
        std::fprintf(stderr, "the X server did not take the monitors\n");
        return 1;
    }
    // The engine's storage and caches go to a private folder.
    auto home = nalvo::testing::make_temp_dir("nalvo-contract-home-");
    setenv("HOME", home.c_str(), 1);
    setenv("XDG_CONFIG_HOME", (home / "config").c_str(), 1);
    setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
    setenv("XDG_CACHE_HOME", (home / "cache").c_str(), 1);
    setenv("NO_AT_BRIDGE", "1", 1);
    std::optional<WindowManager> window_manager;
    if (!manager.empty() && !window_manager.emplace(manager).managing(std::chrono::seconds(20))) {
        std::fprintf(stderr, "%s did not take the screen\n", manager.c_str());
        return 1;
    }
    contract::install(std::make_unique<LinuxHarness>(!manager.empty()));
    int status = RUN_ALL_TESTS();
    contract::uninstall();
    window_manager.reset();
    XCloseDisplay(monitors);
    std::error_code ignored;
    std::filesystem::remove_all(home, ignored);
    // Ends as the shell does: the engine's and the font library's process-wide caches are
    // never freed, so a leak check at exit would only report theirs.
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(status);
}
