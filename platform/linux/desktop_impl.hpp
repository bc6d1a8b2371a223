#pragma once
// The linux desktop's classes. Everything that touches GTK, WebKit, GDBus or Xlib runs on
// the loop thread; the public entry points hand over to it (Loop::call) when called elsewhere.
#include <atomic>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <platform/backend.hpp>
#include <platform/linux/desktop.hpp>

#include "loop.hpp"

#include <platform/win32_clipboard.hpp>
#include <platform/win32_clipboard_service.hpp>
#include <platform/winrt_toast.hpp>

namespace platform::linux_desktop {

class AssetStreams;
class LinuxDesktop;
class MediaServer;
struct PageCall;

// Frees a GObject reference when it goes out of scope.
struct GObjectUnref {
    void operator()(gpointer object) const {
        if (object) g_object_unref(object);
    }
};
template <class T>
using GRef = std::unique_ptr<T, GObjectUnref>;

class LinuxWindow final : public Window, public std::enable_shared_from_this<LinuxWindow> {
public:
    LinuxWindow(LinuxDesktop& desktop, WindowConfig config, std::string token);
    ~LinuxWindow() override;
    // Builds the GTK window and its webview and starts loading the page (loop thread).
    Status build(WebKitWebContext* context, const std::string& script);

    const std::string& label() const override { return config_.label; }
    const WindowConfig& config() const override { return config_; }
    const std::string& token() const { return token_; }
    WebKitWebView* view() const { return view_; }
    bool is_destroyed() const { return destroyed_.load(); }

    Status show() override;
    Status hide() override;
    Status set_focus() override;
    Status unminimize() override;
    Status set_decorations(bool on) override;
    Status set_position(PhysicalPosition position) override;
    Status set_size(LogicalSize size) override;
    Status set_physical_size(PhysicalSize size) override;
    Status set_ignore_cursor_events(bool ignore) override;
    Status start_dragging() override;
    Status close() override;
    Status destroy() override;
    Status reload() override;
    Status show_stopped_page(const StoppedPage& page) override;

    Result<bool> is_visible() const override;
    Result<bool> is_focused() const override;
    Result<bool> is_minimized() const override;
    Result<PhysicalPosition> outer_position() const override;
    Result<PhysicalSize> outer_size() const override;
    Result<PhysicalSize> inner_size() const override;
    Result<double> scale_factor() const override;
    Result<std::optional<Monitor>> current_monitor() const override;

    // Runs a script in the page; calls keep their order (loop thread).
    void evaluate(const PageCall& call);

private:
    template <class R, class F>
    R on_loop(F&& fn) const;
    Status operate(std::function<void(GtkWindow*)> op);
    int scale() const;

    static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data);
    static void on_destroy(GtkWidget*, gpointer data);
    static gboolean on_focus(GtkWidget*, GdkEventFocus* event, gpointer data);
    static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data);
    static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision*, WebKitPolicyDecisionType, gpointer data);
    static GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer data);
    static void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer data);
    void request_close();
    // The window's configured page, from the app's origin (loop thread).
    std::string page_uri() const;
    static gboolean on_configure(GtkWidget*, GdkEventConfigure* event, gpointer data);
    static gboolean on_resize_overdue(gpointer data);
    void apply_size_hints(GtkWindow* window);
    void move_now(GtkWindow* window, int x, int y);
    void finish_resize(GtkWindow* window);
    void follow_withdrawal(GdkWindow* gdk);
    static gboolean on_property(GtkWidget*, GdkEventProperty* event, gpointer data);

    // How the window's size and place reach the X server and the window manager (loop thread).
    struct Placing {
        std::optional<std::pair<int, int>> fixed;  // the size of a window the user cannot resize
        bool placed = false;                       // the program places it
        // A resize of the mapped window not yet carried out: the size it had, and a move that
        // waits for it.
        std::optional<std::pair<int, int>> resizing_from;
        std::optional<std::pair<int, int>> move;
        gulong configure_handler = 0;
        guint overdue_timer = 0;
        // The place and size given while hidden, again once the window manager has withdrawn the
        // window (it may leave one it is still withdrawing where it was).
        std::optional<std::pair<int, int>> hidden_place, hidden_size;
        gulong property_handler = 0;
    } placing_;

    LinuxDesktop& desktop_;
    WindowConfig config_;
    std::string token_;
    GtkWidget* window_ = nullptr;
    WebKitWebView* view_ = nullptr;
    std::atomic<bool> destroyed_{false};
    // Loop thread only: the window is being destroyed, so its page process ends by our hand;
    // the stopped page is shown and no page of the app has started loading since.
    bool closing_ = false;
    bool stopped_page_ = false;
};

class LinuxShortcuts final : public GlobalShortcutService {
public:
    explicit LinuxShortcuts(LinuxDesktop& desktop);
    ~LinuxShortcuts() override;
    Status unregister_all() override;
    Status register_shortcut(const Shortcut& shortcut) override;
    Status unregister(const Shortcut& shortcut) override;
    bool is_registered(const Shortcut& shortcut) const override;

private:
    struct Grab {
        Shortcut shortcut;
        unsigned keycode;
        unsigned modifiers;
        std::shared_ptr<std::atomic<bool>> held;  // a watcher runs while set
    };
    static GdkFilterReturn filter(GdkXEvent* xevent, GdkEvent*, gpointer data);
    void pressed(Grab& grab);
    void ungrab(const Grab& grab);
    LinuxDesktop& desktop_;
    std::vector<Grab> grabs_;  // loop thread only
    mutable std::mutex mutex_;
    std::vector<std::string> registered_;  // for is_registered from any thread
    bool filter_installed_ = false;
    struct Watcher {
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> done;
    };
    std::mutex watchers_mutex_;
    std::vector<Watcher> watchers_;
    std::shared_ptr<std::atomic<bool>> stopping_ = std::make_shared<std::atomic<bool>>(false);
};

class StatusNotifierTray;

class LinuxTray final : public TrayService {
public:
    explicit LinuxTray(LinuxDesktop& desktop);
    ~LinuxTray() override;
    Status create(TraySpec tray_spec) override;
    Status set_item_label(const std::string& item_id, const std::string& label) override;

private:
    LinuxDesktop& desktop_;
    std::unique_ptr<StatusNotifierTray> item_;  // loop thread only
};

class LinuxOpener final : public OpenerService {
public:
    explicit LinuxOpener(LinuxDesktop& desktop) : desktop_(desktop) {}
    Status open_url(const std::string& url) override;
    Status open_path(const std::string& path) override;
    Status reveal(const std::vector<std::string>& paths) override;  // reveal.cpp

private:
    LinuxDesktop& desktop_;
};

// The Win32 clipboard's system host on the desktop's CLIPBOARD selection (clipboard_bridge.cpp);
// created on the loop thread, which it watches the selection from.
std::shared_ptr<win32::emulation::SystemClipboardHost> create_clipboard_bridge(Loop& loop);

// A command body as the application gets it, or the 400 text that refuses it.
struct CommandBody {
    Payload payload;
    std::map<std::string, std::string, std::less<>> faults;
    std::optional<std::string> refusal;
    int refusal_status = 400;
};
struct BodyRead;
// SIGTERM, SIGINT and SIGHUP: the first calls on_first on the loop thread, a second one ends the
// process at once (signals.cpp).
void watch_exit_signals(Loop& loop, std::function<void()> on_first);

class LinuxDesktop final : public Backend {
public:
    LinuxDesktop(std::vector<std::string> args, DesktopOptions options);
    ~LinuxDesktop() override;

    void attach(BackendSink* sink) override { sink_.store(sink); }
    void set_assets(std::shared_ptr<const AssetSource> assets) override;
    void set_default_icon(const RgbaImage& icon) override;
    void apply_default_icon(GtkWindow* window) const;
    void post(std::function<void()> task) override { loop_.post(std::move(task)); }
    bool on_loop_thread() const override { return loop_.on_loop_thread(); }
    void run_loop() override {
        watch_exit_signals(loop_, [this] {
            if (auto* sink = sink_.load()) sink->on_exit_signal();
        });
        loop_.run();
    }
    void exit_process(int code) override;
    void relaunch() override;
    Result<WindowPtr> create_window(const WindowConfig& config, const std::string& init_script) override;
    void deliver_event(const std::string& window_label, const std::string& event,
                       const std::optional<std::string>& emitted_to, const Json& payload) override;
    void deliver_channel(const std::string& window_label, std::uint64_t channel, const Json& message) override;
    void deliver_focus(const std::string& window_label, bool focused) override;
    std::vector<Monitor> monitors() const override;
    std::optional<Monitor> primary_monitor() const override;
    Result<PhysicalPosition> cursor_position() const override;
    AppPaths paths(const std::string& identifier) const override;
    GlobalShortcutService& shortcuts() override { return shortcuts_; }
    TrayService& tray() override { return tray_; }
    OpenerService& opener() override { return opener_; }
    ClipboardService& clipboard() override { return clipboard_; }

    Loop& loop() const { return loop_; }
    // Toasts through the notification service, the registry in the config folder
    // (notifications.cpp), the Win32 clipboard joined to the desktop's (clipboard_bridge.cpp).
    void install_windows_emulation();
    const DesktopOptions& options() const { return options_; }
    BackendSink* sink() const { return sink_.load(); }
    // Loop thread only.
    std::vector<Monitor> monitors_now() const;
    void window_destroyed(const std::string& label);
    void page_process_ended(const std::string& label, PageEndReason reason);
    void report_window_event(const std::string& label, WindowEvent& event);

private:
    static void on_scheme_request(WebKitURISchemeRequest* request, gpointer data);
    void serve_asset(WebKitURISchemeRequest* request);
    void serve_command(WebKitURISchemeRequest* request);
    struct InboundCommand;
    void read_body_chunk(std::shared_ptr<InboundCommand> command, std::shared_ptr<BodyRead> read);
    void body_complete(const std::shared_ptr<InboundCommand>& command, Bytes bytes);
    void dispatch_ready_commands(const std::string& label);
    void dispatch_command(InboundCommand& command);
    void finish_command(std::uint64_t id, CommandAnswer answer);
    // The window's page is gone: its commands still open or not yet dispatched are dropped.
    void forget_commands(const std::string& label);
    WebKitWebContext* web_context();
    void serve_media(const std::optional<AppPaths>& paths);
    std::shared_ptr<LinuxWindow> find_window(const std::string& label) const;
    // Runs the script in the window's page after the loop's earlier tasks (any thread).
    void post_script(const std::string& window_label, PageCall call);

    std::vector<std::string> args_;
    DesktopOptions options_;
    mutable Loop loop_;
    std::atomic<BackendSink*> sink_{nullptr};
    std::shared_ptr<const AssetSource> assets_;
    GdkPixbuf* default_icon_ = nullptr;  // owned; set once while the application is built
    WebKitWebContext* context_ = nullptr;
    std::unique_ptr<MediaServer> media_server_;
    std::unique_ptr<AssetStreams> streams_;  // made with the web context
    // The application's folders, known once the application has asked for them; the pages'
    // storage lives below them.
    mutable std::mutex paths_mutex_;
    mutable std::optional<AppPaths> app_paths_;
    // Loop thread only.
    std::map<std::string, std::shared_ptr<LinuxWindow>> windows_;
    struct PendingCommand {
        std::string label;
        GRef<WebKitURISchemeRequest> request;
    };
    std::map<std::uint64_t, PendingCommand> pending_;
    std::uint64_t next_request_ = 1;
    // Commands reach the application in the order their window sent them. A large JSON body
    // is parsed on parser_ meanwhile, which holds back only its own window's later commands.
    struct InboundCommand {
        std::string name;
        std::string label;
        GRef<WebKitURISchemeRequest> request;
        bool json = false;
        bool ready = false;
        bool large = false;  // a JSON body parsed off the loop thread
        CommandBody body;
    };
    std::map<std::string, std::deque<std::shared_ptr<InboundCommand>>> inbound_;
    class BodyParser;
    std::unique_ptr<BodyParser> parser_;

    LinuxShortcuts shortcuts_{*this};
    LinuxTray tray_{*this};
    LinuxOpener opener_{*this};
    // Through the Win32 emulation, whose store the clipboard bridge keeps in step with the
    // desktop's clipboard: one bounded fetch per change by another program serves the shell's
    // rich read and the built-in reads alike, and a program that never answers cannot hang them.
    win32::Win32ClipboardService clipboard_;
    std::shared_ptr<winrt::ToastHost> toast_host_;
    std::shared_ptr<win32::emulation::SystemClipboardHost> clipboard_host_;
};

} // namespace platform::linux_desktop
