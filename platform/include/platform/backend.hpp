#pragma once
// The narrow desktop behind the application: event loop, windows, page delivery, geometry
// and services. The shared protocol work (command routing, capability, reply channels,
// managed state, run events) lives once in App; a backend only moves things across.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <platform/command.hpp>
#include <platform/context.hpp>
#include <platform/json.hpp>
#include <platform/services.hpp>
#include <platform/window.hpp>

namespace platform {

struct AppPaths {
    std::filesystem::path roaming_data;  // per-user configuration, joined with the identifier
    std::filesystem::path local_data;    // per-user data, joined with the identifier
    std::filesystem::path cache;         // per-user cache, joined with the identifier
    std::filesystem::path resources;     // installed resources (the executable's folder)
    std::filesystem::path downloads;     // the user's Downloads folder
    std::filesystem::path autostart;     // where start-at-login entries live
    std::filesystem::path executable;    // this program
    std::filesystem::path runtime;       // per-user runtime folder (single-instance socket)
};

// What a backend reports to the application. Calls come on the event-loop thread.
class BackendSink {
public:
    virtual ~BackendSink() = default;
    virtual void on_command(CommandRequest request) = 0;
    virtual void on_page_load(const std::string& label, const PageLoadEvent& event) = 0;
    virtual void on_window_event(const std::string& label, WindowEvent& event) = 0;
    virtual void on_shortcut(const Shortcut& shortcut, ShortcutState state) = 0;  // any thread
    // The session asks the program to end (SIGTERM, SIGINT, SIGHUP): the exit request the
    // framework makes itself, on the loop thread.
    virtual void on_exit_signal() {}
};

class Backend {
public:
    virtual ~Backend() = default;

    virtual void attach(BackendSink* sink) = 0;
    // The embedded web application that the asset protocol serves.
    virtual void set_assets(std::shared_ptr<const AssetSource> assets) { (void)assets; }
    // The icon every window shows unless it has its own.
    virtual void set_default_icon(const RgbaImage& icon) { (void)icon; }

    // Event loop: tasks run one at a time on the loop thread, in the order posted.
    virtual void post(std::function<void()> task) = 0;
    virtual bool on_loop_thread() const = 0;
    virtual void run_loop() = 0;
    // Ends the process with the status (flushes streams first). Headless records it instead.
    virtual void exit_process(int code) = 0;
    // Starts the program again after an update restart (before exit_process).
    virtual void relaunch() = 0;

    // Any thread; from another one it waits for the loop like a window operation, and a
    // window created for a caller that was told it failed is destroyed again.
    virtual Result<WindowPtr> create_window(const WindowConfig& config, const std::string& init_script) = 0;

    // Page delivery, from any thread, order kept per caller; none waits for the page.
    virtual void deliver_event(const std::string& window_label, const std::string& event,
                               const std::optional<std::string>& emitted_to, const Json& payload) = 0;
    virtual void deliver_channel(const std::string& window_label, std::uint64_t channel, const Json& message) = 0;
    // The window's focus change, which the application passes on once its hooks have seen it.
    virtual void deliver_focus(const std::string& window_label, bool focused) = 0;

    virtual std::vector<Monitor> monitors() const = 0;
    virtual std::optional<Monitor> primary_monitor() const = 0;
    virtual Result<PhysicalPosition> cursor_position() const = 0;

    virtual AppPaths paths(const std::string& identifier) const = 0;

    virtual GlobalShortcutService& shortcuts() = 0;
    virtual TrayService& tray() = 0;
    virtual OpenerService& opener() = 0;
    virtual ClipboardService& clipboard() = 0;
};

} // namespace platform
