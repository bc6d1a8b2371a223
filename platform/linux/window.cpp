#include <cmath>
#include <utility>
#include <vector>

#include "x11.hpp"

#include <platform/url.hpp>

#include "desktop_impl.hpp"
#include "protocol.hpp"
#include "stopped_page.hpp"

namespace platform::linux_desktop {

namespace {

using WeakWindow = std::weak_ptr<LinuxWindow>;

std::shared_ptr<LinuxWindow> lock(gpointer data) { return static_cast<WeakWindow*>(data)->lock(); }

void free_weak(gpointer data, GClosure*) { delete static_cast<WeakWindow*>(data); }

constexpr const char* kDestroyed = "window destroyed";

// GTK's own fixed-size mode never lets a window shrink below its default size or the largest
// size asked for before, so a window the user cannot resize stays resizable for GTK, and hints
// whose smallest and largest sizes are the size asked for keep the user from resizing it.
// `placed`: the program places the window, and window managers keep a place only when it is
// marked the user's (a program-specified one they pull into the monitor's work area).
void fix_size(GtkWindow* window, int width, int height, bool placed = false) {
    GdkGeometry hints{};
    hints.min_width = hints.max_width = width;
    hints.min_height = hints.max_height = height;
    gtk_window_set_geometry_hints(
        window, nullptr, &hints,
        GdkWindowHints(GDK_HINT_MIN_SIZE | GDK_HINT_MAX_SIZE | (placed ? GDK_HINT_USER_POS : 0)));
}

// How long a move waits for the resize before it, when the window manager does not answer it.
constexpr guint kResizeAnswerMs = 500;

// Under GTK 3 a web view keeps an internal child, the text view it translates key bindings
// with, that its own destruction never takes down: each destroyed view left it behind with
// about 20 kB of this process. Destroying the view's internal children first gives it back.
void destroy_internal_children(WebKitWebView* view) {
    std::vector<GtkWidget*> children;
    gtk_container_forall(
        GTK_CONTAINER(view),
        [](GtkWidget* child, gpointer list) { static_cast<std::vector<GtkWidget*>*>(list)->push_back(child); },
        &children);
    for (GtkWidget* child : children) gtk_widget_destroy(child);
}

} // namespace

LinuxWindow::LinuxWindow(LinuxDesktop& desktop, WindowConfig config, std::string token)
    : desktop_(desktop), config_(std::move(config)), token_(std::move(token)) {}

LinuxWindow::~LinuxWindow() = default;

Status LinuxWindow::build(WebKitWebContext* context, const std::string& script) {
    GtkWindow* window = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
    window_ = GTK_WIDGET(window);
    gtk_window_set_title(window, config_.title.c_str());
    desktop_.apply_default_icon(window);
    gtk_window_set_default_size(window, static_cast<int>(config_.width), static_cast<int>(config_.height));
    if (!config_.resizable) {
        fix_size(window, static_cast<int>(config_.width), static_cast<int>(config_.height));
    } else if (config_.min_width || config_.min_height) {
        GdkGeometry hints{};
        hints.min_width = static_cast<int>(config_.min_width.value_or(0));
        hints.min_height = static_cast<int>(config_.min_height.value_or(0));
        gtk_window_set_geometry_hints(window, nullptr, &hints, GDK_HINT_MIN_SIZE);
    }
    gtk_window_set_decorated(window, config_.decorations);
    gtk_window_set_deletable(window, config_.closable);
    gtk_window_set_skip_taskbar_hint(window, config_.skip_taskbar);
    gtk_window_set_skip_pager_hint(window, config_.skip_taskbar);
    gtk_window_set_focus_on_map(window, config_.focus);
    gtk_window_set_accept_focus(window, config_.focusable);
    gtk_window_set_keep_above(window, config_.always_on_top);
    gtk_window_set_keep_below(window, config_.always_on_bottom);
    if (config_.center) gtk_window_set_position(window, GTK_WIN_POS_CENTER);
    if (config_.maximized) gtk_window_maximize(window);
    if (config_.fullscreen) gtk_window_fullscreen(window);
    if (config_.transparent) {
        // An RGBA visual lets the desktop's compositor show through the page's transparent parts.
        if (GdkVisual* visual = gdk_screen_get_rgba_visual(gtk_widget_get_screen(window_)))
            gtk_widget_set_visual(window_, visual);
        gtk_widget_set_app_paintable(window_, TRUE);
    }

    WebKitUserContentManager* content = webkit_user_content_manager_new();
    WebKitUserScript* user_script =
        webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, user_script);
    webkit_user_script_unref(user_script);
    view_ = WEBKIT_WEB_VIEW(
        g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", content, nullptr));
    g_object_unref(content);
    WebKitSettings* settings = webkit_web_view_get_settings(view_);
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    webkit_settings_set_enable_write_console_messages_to_stdout(settings, desktop_.options().console_to_stdout);
    if (config_.transparent) {
        GdkRGBA clear{0, 0, 0, 0};
        webkit_web_view_set_background_color(view_, &clear);
    }
    gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
    gtk_widget_show(GTK_WIDGET(view_));
    g_object_set_data_full(G_OBJECT(view_), "nalvo-window", new WeakWindow(weak_from_this()),
                           [](gpointer data) { delete static_cast<WeakWindow*>(data); });

    auto connect = [this](gpointer instance, const char* signal, GCallback callback) {
        g_signal_connect_data(instance, signal, callback, new WeakWindow(weak_from_this()), free_weak,
                              GConnectFlags(0));
    };
    connect(window_, "delete-event", G_CALLBACK(&LinuxWindow::on_delete));
    connect(window_, "destroy", G_CALLBACK(&LinuxWindow::on_destroy));
    connect(window_, "focus-in-event", G_CALLBACK(&LinuxWindow::on_focus));
    connect(window_, "focus-out-event", G_CALLBACK(&LinuxWindow::on_focus));
    connect(view_, "load-changed", G_CALLBACK(&LinuxWindow::on_load_changed));
    connect(view_, "decide-policy", G_CALLBACK(&LinuxWindow::on_decide_policy));
    connect(view_, "create", G_CALLBACK(&LinuxWindow::on_create));
    connect(view_, "web-process-terminated", G_CALLBACK(&LinuxWindow::on_web_process_terminated));

    webkit_web_view_load_uri(view_, page_uri().c_str());
    if (config_.visible) gtk_widget_show(window_);
    return ok();
}

std::string LinuxWindow::page_uri() const {
    std::string url = config_.url.empty() || config_.url[0] != '/' ? "/" + config_.url : config_.url;
    return std::string(kOrigin) + url;
}

// ---- signals (loop thread) ----

gboolean LinuxWindow::on_delete(GtkWidget*, GdkEvent*, gpointer data) {
    if (auto self = lock(data)) self->request_close();
    return TRUE;  // the application decides; destroy() follows when nobody prevented it
}

void LinuxWindow::request_close() {
    if (destroyed_) return;
    WindowEvent event(WindowEvent::Kind::close_requested);
    if (desktop_.sink()) {
        desktop_.report_window_event(config_.label, event);
    } else if (!event.close_prevented()) {
        (void)destroy();
    }
}

void LinuxWindow::on_destroy(GtkWidget*, gpointer data) {
    auto self = lock(data);
    if (!self || self->destroyed_.exchange(true)) return;
    // The window's own children go after this handler, so the view is still whole here.
    if (self->view_) destroy_internal_children(self->view_);
    self->window_ = nullptr;
    self->view_ = nullptr;
    self->desktop_.window_destroyed(self->config_.label);
}

gboolean LinuxWindow::on_focus(GtkWidget*, GdkEventFocus* event, gpointer data) {
    auto self = lock(data);
    if (!self || self->destroyed_) return FALSE;
    bool focused = event->in != 0;
    WindowEvent window_event(WindowEvent::Kind::focused, focused);
    self->desktop_.report_window_event(self->config_.label, window_event);
    return FALSE;
}

void LinuxWindow::on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
    auto self = lock(data);
    if (!self || self->destroyed_) return;
    if (event != WEBKIT_LOAD_STARTED && event != WEBKIT_LOAD_FINISHED) return;
    const char* uri = webkit_web_view_get_uri(view);
    // The stopped page's own loads are no page of the app's (its button's navigation ends that).
    if (self->stopped_page_) return;
    PageLoadEvent load{event == WEBKIT_LOAD_STARTED ? PageLoadStage::started : PageLoadStage::finished, uri ? uri : ""};
    if (auto* sink = self->desktop_.sink()) sink->on_page_load(self->config_.label, load);
}

gboolean LinuxWindow::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                       gpointer data) {
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return FALSE;
    auto* action = webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    std::string_view target = uri ? uri : "";
    // The stopped page's button: the app's page loads again, and its loads are the app's.
    if (auto self = lock(data); self && self->stopped_page_ && is_app_origin_uri(target)) self->stopped_page_ = false;
    // The window stays on the app's origin; documents without an origin of their own
    // (about:blank, about:srcdoc frames) inherit the page's.
    if (is_app_origin_uri(target) || target == "about:blank" || target == "about:srcdoc") return FALSE;
    // Blob addresses that the app's own pages made carry its origin after the prefix.
    if (target.starts_with("blob:") && is_app_origin_uri(target.substr(5))) return FALSE;
    webkit_policy_decision_ignore(decision);
    return TRUE;
}

GtkWidget* LinuxWindow::on_create(WebKitWebView*, WebKitNavigationAction* action, gpointer data) {
    auto self = lock(data);
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    // A page never opens a browser window of its own: addresses for the system's handler go
    // there, everything else is refused.
    if (self && uri && check_external_url(uri)) {
        if (auto opened = self->desktop_.opener().open_url(uri); !opened)
            std::fprintf(stderr, "[nalvo3-desktop] could not open %s: %s\n", uri, opened.error().c_str());
    }
    return nullptr;
}

void LinuxWindow::on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer data) {
    auto self = lock(data);
    if (!self || self->destroyed_ || self->closing_) return;
    auto ended = reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? PageEndReason::exceeded_memory
                 : reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API   ? PageEndReason::terminated
                                                                    : PageEndReason::crashed;
    self->desktop_.page_process_ended(self->config_.label, ended);
}

void LinuxWindow::evaluate(const PageCall& call) {
    if (destroyed_ || !view_) return;
    GVariantBuilder arguments;
    g_variant_builder_init(&arguments, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&arguments, "{sv}", "a", g_variant_new_string(call.arguments.c_str()));
    GVariant* dict = g_variant_ref_sink(g_variant_builder_end(&arguments));
    webkit_web_view_call_async_javascript_function(view_, call.body.data(), static_cast<gssize>(call.body.size()), dict,
                                                   nullptr, nullptr, nullptr, nullptr, nullptr);
    g_variant_unref(dict);
}

// ---- operations ----

template <class R, class F>
R LinuxWindow::on_loop(F&& fn) const {
    return desktop_.loop().call<R>(std::forward<F>(fn), fail("the desktop's event loop did not answer in time"));
}

Status LinuxWindow::operate(std::function<void(GtkWindow*)> op) {
    auto self = shared_from_this();
    return on_loop<Status>([self, op = std::move(op)]() -> Status {
        if (self->destroyed_ || !self->window_) return fail(kDestroyed);
        op(GTK_WINDOW(self->window_));
        return ok();
    });
}

int LinuxWindow::scale() const { return window_ ? std::max(1, gtk_widget_get_scale_factor(window_)) : 1; }

Status LinuxWindow::show() {
    return operate([this](GtkWindow* w) {
        placing_.hidden_place.reset();
        placing_.hidden_size.reset();
        gtk_widget_show(GTK_WIDGET(w));
    });
}

Status LinuxWindow::hide() {
    return operate([](GtkWindow* w) { gtk_widget_hide(GTK_WIDGET(w)); });
}

Status LinuxWindow::set_focus() {
    return operate([](GtkWindow* w) {
        GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(w));
        // The X server's time counts as a fresh user action, so the focus-stealing
        // prevention of window managers lets the window come forward.
        guint32 time = gdk && GDK_IS_X11_WINDOW(gdk) ? gdk_x11_get_server_time(gdk) : GDK_CURRENT_TIME;
        gtk_window_present_with_time(w, time);
    });
}

Status LinuxWindow::unminimize() {
    return operate([](GtkWindow* w) { gtk_window_deiconify(w); });
}

Status LinuxWindow::set_decorations(bool on) {
    return operate([on](GtkWindow* w) { gtk_window_set_decorated(w, on); });
}

Status LinuxWindow::set_position(PhysicalPosition position) {
    return operate([this, position](GtkWindow* w) {
        int s = scale();
        int x = position.x / s;
        int y = position.y / s;
        if (!placing_.placed) {
            placing_.placed = true;
            apply_size_hints(w);
        }
        // A window manager checks a new place against the size the window has: one that shrinks
        // the window and moves it down would be held at the old height's limit (icewm keeps it at
        // the top), so the move waits until the resize before it has been carried out.
        if (placing_.resizing_from && gtk_widget_get_mapped(GTK_WIDGET(w))) {
            placing_.move = {x, y};
            return;
        }
        move_now(w, x, y);
    });
}

void LinuxWindow::move_now(GtkWindow* w, int x, int y) {
    gtk_window_move(w, x, y);
    // GTK places a window that is not mapped only where that differs from the place GTK
    // itself asked for last, which a drag or a move while mapped leaves behind: shown again,
    // the window would appear where it was. Moving its X window places it before it is mapped.
    GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(w));
    if (gdk && !gtk_widget_get_mapped(GTK_WIDGET(w))) {
        gdk_window_move(gdk, x, y);
        placing_.hidden_place = {x, y};
        follow_withdrawal(gdk);
    }
}

void LinuxWindow::follow_withdrawal(GdkWindow* gdk) {
    if (placing_.property_handler) return;
    gdk_window_set_events(gdk, GdkEventMask(gdk_window_get_events(gdk) | GDK_PROPERTY_CHANGE_MASK));
    placing_.property_handler =
        g_signal_connect_data(window_, "property-notify-event", G_CALLBACK(&LinuxWindow::on_property),
                              new WeakWindow(weak_from_this()), free_weak, GConnectFlags(0));
}

// A window manager records the end of its withdrawal in WM_STATE; what the window was given while
// the window manager still held it is given again.
gboolean LinuxWindow::on_property(GtkWidget* widget, GdkEventProperty* event, gpointer data) {
    auto self = lock(data);
    GdkWindow* gdk = gtk_widget_get_window(widget);
    if (!self || !gdk || gtk_widget_get_mapped(widget) || event->atom != gdk_atom_intern_static_string("WM_STATE"))
        return FALSE;
    if (auto size = self->placing_.hidden_size) gdk_window_resize(gdk, size->first, size->second);
    if (auto place = self->placing_.hidden_place) gdk_window_move(gdk, place->first, place->second);
    return FALSE;
}

Status LinuxWindow::set_size(LogicalSize size) {
    return operate([this, size](GtkWindow* w) {
        int width = std::max(1, static_cast<int>(std::lround(size.width)));
        int height = std::max(1, static_cast<int>(std::lround(size.height)));
        if (!config_.resizable) {
            placing_.fixed = {width, height};
            apply_size_hints(w);
        }
        gtk_window_resize(w, width, height);
        GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(w));
        if (!gdk) return;
        if (!gtk_widget_get_mapped(GTK_WIDGET(w))) {
            // GTK sizes a window that is not mapped only when it maps it; until then its X window
            // would keep its last size for everyone who reads it.
            gdk_window_resize(gdk, width, height);
            placing_.hidden_size = {width, height};
            follow_withdrawal(gdk);
            return;
        }
        std::pair from{gdk_window_get_width(gdk), gdk_window_get_height(gdk)};
        if (from == std::pair{width, height}) return finish_resize(w);
        placing_.resizing_from = from;
        if (!placing_.configure_handler)
            placing_.configure_handler =
                g_signal_connect_data(window_, "configure-event", G_CALLBACK(&LinuxWindow::on_configure),
                                      new WeakWindow(weak_from_this()), free_weak, GConnectFlags(0));
        if (placing_.overdue_timer) g_source_remove(placing_.overdue_timer);
        placing_.overdue_timer = g_timeout_add_full(G_PRIORITY_DEFAULT, kResizeAnswerMs,
                                                    &LinuxWindow::on_resize_overdue, new WeakWindow(weak_from_this()),
                                                    [](gpointer data) { delete static_cast<WeakWindow*>(data); });
    });
}

void LinuxWindow::apply_size_hints(GtkWindow* w) {
    if (!config_.resizable) {
        auto [width, height] =
            placing_.fixed.value_or(std::pair{static_cast<int>(config_.width), static_cast<int>(config_.height)});
        return fix_size(w, width, height, placing_.placed);
    }
    GdkGeometry hints{};
    hints.min_width = static_cast<int>(config_.min_width.value_or(0));
    hints.min_height = static_cast<int>(config_.min_height.value_or(0));
    gtk_window_set_geometry_hints(w, nullptr, &hints,
                                  GdkWindowHints((config_.min_width || config_.min_height ? GDK_HINT_MIN_SIZE : 0) |
                                                 (placing_.placed ? GDK_HINT_USER_POS : 0)));
}

// The resize has been carried out (or is taken to be): a move that waited for it goes now.
void LinuxWindow::finish_resize(GtkWindow* w) {
    placing_.resizing_from.reset();
    if (placing_.overdue_timer) g_source_remove(std::exchange(placing_.overdue_timer, 0));
    if (auto move = std::exchange(placing_.move, std::nullopt)) move_now(w, move->first, move->second);
}

gboolean LinuxWindow::on_configure(GtkWidget* widget, GdkEventConfigure* event, gpointer data) {
    auto self = lock(data);
    // A notice of the size the window had is of an earlier change: the resize is yet to come.
    if (self && self->placing_.resizing_from && std::pair{event->width, event->height} != *self->placing_.resizing_from)
        self->finish_resize(GTK_WINDOW(widget));
    return FALSE;
}

gboolean LinuxWindow::on_resize_overdue(gpointer data) {
    auto self = static_cast<WeakWindow*>(data)->lock();
    if (self && self->window_) {
        self->placing_.overdue_timer = 0;  // this source ends with this call
        self->finish_resize(GTK_WINDOW(self->window_));
    }
    return G_SOURCE_REMOVE;
}

Status LinuxWindow::set_physical_size(PhysicalSize size) {
    int s = desktop_.loop().call<int>([this] { return scale(); }, 1);
    return set_size(LogicalSize{static_cast<double>(size.width) / s, static_cast<double>(size.height) / s});
}

Status LinuxWindow::set_ignore_cursor_events(bool ignore) {
    return operate([ignore](GtkWindow* w) {
        GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(w));
        if (!gdk) return;
        if (ignore) {
            cairo_region_t* empty = cairo_region_create();
            gdk_window_input_shape_combine_region(gdk, empty, 0, 0);
            cairo_region_destroy(empty);
        } else {
            gdk_window_input_shape_combine_region(gdk, nullptr, 0, 0);
        }
    });
}

Status LinuxWindow::start_dragging() {
    return operate([](GtkWindow* w) {
        GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(w));
        GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(display));
        int x = 0, y = 0;
        gdk_device_get_position(pointer, nullptr, &x, &y);
        gtk_window_begin_move_drag(w, 1, x, y, GDK_CURRENT_TIME);
    });
}

Status LinuxWindow::close() {
    auto self = shared_from_this();
    return on_loop<Status>([self]() -> Status {
        if (self->destroyed_) return fail(kDestroyed);
        self->request_close();
        return ok();
    });
}

Status LinuxWindow::destroy() {
    auto self = shared_from_this();
    return on_loop<Status>([self]() -> Status {
        if (self->destroyed_ || !self->window_) return fail(kDestroyed);
        // A view's page runs alone in its own web process. Left to end by itself once the view
        // goes, that process's IPC connection (a WebKit thread and its fds) sometimes stays behind
        // in this process for good; ending it first leaves nothing.
        self->closing_ = true;
        if (self->view_) webkit_web_view_terminate_web_process(self->view_);
        gtk_widget_destroy(self->window_);  // "destroy" reports it to the application
        return ok();
    });
}

Status LinuxWindow::reload() {
    auto self = shared_from_this();
    return on_loop<Status>([self]() -> Status {
        if (self->destroyed_ || !self->view_) return fail(kDestroyed);
        // Loaded as at creation: the same address, the user scripts of the view's content
        // manager again, and a new web process when the old one is gone.
        self->stopped_page_ = false;
        webkit_web_view_load_uri(self->view_, self->page_uri().c_str());
        return ok();
    });
}

Status LinuxWindow::show_stopped_page(const StoppedPage& page) {
    auto self = shared_from_this();
    return on_loop<Status>([self, page]() -> Status {
        if (self->destroyed_ || !self->view_) return fail(kDestroyed);
        self->stopped_page_ = true;
        // From memory, at about:blank: no request reaches the app's scheme for it.
        webkit_web_view_load_html(self->view_, stopped_page_html(page, self->page_uri()).c_str(), nullptr);
        return ok();
    });
}

#define NALVO_WINDOW_QUERY(type, ...)                                    \
    auto self = shared_from_this();                                      \
    return on_loop<Result<type>>([self]() -> Result<type> {              \
        if (self->destroyed_ || !self->window_) return fail(kDestroyed); \
        GtkWindow* w = GTK_WINDOW(self->window_);                        \
        (void)w;                                                         \
        __VA_ARGS__                                                      \
    });

Result<bool> LinuxWindow::is_visible() const {
    NALVO_WINDOW_QUERY(bool, { return gtk_widget_get_visible(GTK_WIDGET(w)) != FALSE; })
}

Result<bool> LinuxWindow::is_focused() const {
    NALVO_WINDOW_QUERY(bool, { return gtk_window_is_active(w) != FALSE; })
}

Result<bool> LinuxWindow::is_minimized() const {
    NALVO_WINDOW_QUERY(bool, {
        GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(w));
        return gdk && (gdk_window_get_state(gdk) & GDK_WINDOW_STATE_ICONIFIED);
    })
}

Result<PhysicalPosition> LinuxWindow::outer_position() const {
    NALVO_WINDOW_QUERY(PhysicalPosition, {
        int s = self->scale();
        GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(w));
        if (gdk && gtk_widget_get_realized(GTK_WIDGET(w))) {
            GdkRectangle frame;
            gdk_window_get_frame_extents(gdk, &frame);
            return PhysicalPosition{frame.x * s, frame.y * s};
        }
        int x = 0, y = 0;
        gtk_window_get_position(w, &x, &y);
        return PhysicalPosition{x * s, y * s};
    })
}

Result<PhysicalSize> LinuxWindow::outer_size() const {
    NALVO_WINDOW_QUERY(PhysicalSize, {
        int s = self->scale();
        GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(w));
        if (gdk && gtk_widget_get_realized(GTK_WIDGET(w))) {
            GdkRectangle frame;
            gdk_window_get_frame_extents(gdk, &frame);
            return PhysicalSize{static_cast<unsigned>(frame.width * s), static_cast<unsigned>(frame.height * s)};
        }
        int width = 0, height = 0;
        gtk_window_get_size(w, &width, &height);
        return PhysicalSize{static_cast<unsigned>(width * s), static_cast<unsigned>(height * s)};
    })
}

Result<PhysicalSize> LinuxWindow::inner_size() const {
    NALVO_WINDOW_QUERY(PhysicalSize, {
        int s = self->scale();
        int width = 0, height = 0;
        gtk_window_get_size(w, &width, &height);
        return PhysicalSize{static_cast<unsigned>(width * s), static_cast<unsigned>(height * s)};
    })
}

Result<double> LinuxWindow::scale_factor() const {
    NALVO_WINDOW_QUERY(double, { return static_cast<double>(self->scale()); })
}

Result<std::optional<Monitor>> LinuxWindow::current_monitor() const {
    auto self = shared_from_this();
    return on_loop<Result<std::optional<Monitor>>>([self]() -> Result<std::optional<Monitor>> {
        if (self->destroyed_ || !self->window_) return fail(kDestroyed);
        GdkDisplay* display = gtk_widget_get_display(self->window_);
        GdkWindow* gdk = gtk_widget_get_window(self->window_);
        auto list = self->desktop_.monitors_now();
        if (list.empty()) return std::optional<Monitor>();
        GdkMonitor* monitor = gdk ? gdk_display_get_monitor_at_window(display, gdk) : nullptr;
        for (int i = 0; i < gdk_display_get_n_monitors(display) && i < static_cast<int>(list.size()); ++i)
            if (gdk_display_get_monitor(display, i) == monitor)
                return std::optional<Monitor>(list[static_cast<std::size_t>(i)]);
        return std::optional<Monitor>(list.front());
    });
}

} // namespace platform::linux_desktop
