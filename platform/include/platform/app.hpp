#pragma once
// The application: managed states, windows, events, the event loop, the task pools and the
// services, assembled by AppBuilder from a Context and a Backend.
//
// Threads: start() and run() belong to the loop thread; everything else may be called from
// any thread. Window and desktop calls (create_window, the window operations, monitors,
// cursor_position, the services) run on the loop thread and, from another thread, wait for it
// (see window.hpp). Posting, emitting, exiting and the state look-ups never wait for the loop.
// The hooks (setup, run events, page loads, window events, commands) are called on the loop
// thread; the shortcut handler also from the thread that saw a key released.
#include <any>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <vector>

#include <platform/backend.hpp>
#include <platform/command.hpp>
#include <platform/context.hpp>
#include <platform/json.hpp>
#include <platform/net/http_client.hpp>
#include <platform/services.hpp>
#include <platform/single_instance.hpp>
#include <platform/task_pool.hpp>
#include <platform/window.hpp>

namespace platform {

class App;

class ExitRequest {
public:
    explicit ExitRequest(std::optional<int> code) : code_(code) {}
    std::optional<int> code() const { return code_; }
    void prevent() { prevented_ = true; }
    bool prevented() const { return prevented_; }

private:
    std::optional<int> code_;
    bool prevented_ = false;
};

struct RunEvent {
    enum class Kind { ready, exit_requested };
    Kind kind;
    ExitRequest* exit = nullptr;  // set for exit_requested
};

// The exit code with which an update restart asks to exit.
inline constexpr int kRestartExitCode = 2147483647;

using SetupHook = std::function<Status(App&)>;
using RunEventHandler = std::function<void(App&, RunEvent&)>;
using InvokeHandler = std::function<bool(App&, CommandRequest&)>;  // false: not a shell command
using PageLoadHook = std::function<void(App&, const WindowPtr&, const PageLoadEvent&)>;
using WindowEventHook = std::function<void(App&, const WindowPtr&, WindowEvent&)>;
using SecondInstanceHandler = std::function<void(App&, std::vector<std::string> args, std::string cwd)>;
using ShortcutHandler = std::function<void(App&, const Shortcut&, ShortcutState)>;

class App final : private BackendSink {
public:
    // The blocking pool's bound and how long an idle thread of it stays.
    static constexpr unsigned kBlockingThreads = 512;
    static constexpr std::chrono::milliseconds kBlockingIdle{3000};

    ~App() override;
    App(const App&) = delete;
    App& operator=(const App&) = delete;

    const Context& context() const { return context_; }
    const AppConfig& config() const { return context_.config; }
    const std::vector<std::string>& args() const { return args_; }
    AppPaths paths() const;

    // Managed state, looked up by type. manage() keeps the first value of a type.
    template <class T>
    bool manage(std::shared_ptr<T> value) {
        std::lock_guard lock(states_mutex_);
        return states_.emplace(std::type_index(typeid(T)), std::move(value)).second;
    }
    template <class T>
    std::shared_ptr<T> state() const {
        std::lock_guard lock(states_mutex_);
        auto found = states_.find(std::type_index(typeid(T)));
        if (found == states_.end()) return nullptr;
        return std::any_cast<std::shared_ptr<T>>(found->second);
    }

    WindowPtr get_window(std::string_view label) const;   // no wait
    std::vector<WindowPtr> windows() const;               // no wait
    // Waits for the loop from another thread; the window is registered before it returns.
    Result<WindowPtr> create_window(const WindowConfig& config, const std::string& init_script);

    // Events to every window, or to the windows with one label. Safe from any thread.
    Status emit(std::string_view event, const Json& payload);
    Status emit_to(std::string_view label, std::string_view event, const Json& payload);

    // The channel that the page which sent the command passed as an argument of it
    // ({"__nalvoChannel": id}); it reaches that page only.
    Result<std::shared_ptr<ReplyChannel>> reply_channel(const CommandRequest& request, const Json& marker);

    // Queues the task for the loop thread, also from the loop thread itself; no wait.
    void post(std::function<void()> task) { backend_->post(std::move(task)); }
    bool on_loop_thread() const { return backend_->on_loop_thread(); }

    // Asks to exit with the status; the run-event handler may hold the request back. No wait:
    // the request is handled on the loop thread.
    void exit(int code);
    // Exits with the restart code and starts the program again.
    void restart();

    // Starts a thread that nobody joins (the exit waiter, request workers). The application's
    // destruction waits for such threads, so it never goes away under one of them.
    Status spawn_thread(std::function<void()> body);

    TaskPool& task_pool() { return task_pool_; }
    // Grows with its waiting work and shrinks when idle: for waits that must block (files,
    // desktop calls, pauses), never for the network.
    TaskPool& blocking_pool() { return blocking_pool_; }
    // The network thread: every HTTP transfer of the application runs there.
    net::HttpClient& http() { return http_; }

    std::vector<Monitor> monitors() const { return backend_->monitors(); }
    std::optional<Monitor> primary_monitor() const { return backend_->primary_monitor(); }
    Result<PhysicalPosition> cursor_position() const { return backend_->cursor_position(); }

    GlobalShortcutService& global_shortcut() { return backend_->shortcuts(); }
    TrayService& tray() { return backend_->tray(); }
    OpenerService& opener() { return backend_->opener(); }
    ClipboardService& clipboard() { return backend_->clipboard(); }
    AutostartService& autostart() { return *autostart_; }
    Backend& backend() { return *backend_; }

    // Runs setup and Ready on the calling thread, which must be the loop thread; false
    // when setup failed (the process is then ending).
    bool start(RunEventHandler handler);
    // start() and then the event loop; does not return.
    [[noreturn]] void run(RunEventHandler handler);

private:
    friend class AppBuilder;
    App() = default;

    void on_command(CommandRequest request) override;
    void on_page_load(const std::string& label, const PageLoadEvent& event) override;
    void on_window_event(const std::string& label, WindowEvent& event) override;
    void on_shortcut(const Shortcut& shortcut, ShortcutState state) override;
    void on_exit_signal() override;

    void handle_builtin(CommandRequest request);
    // The counter of the window's pages, made on first use (loop thread for changes).
    std::shared_ptr<std::atomic<std::uint64_t>> page_counter(const std::string& label);
    void new_page(const std::string& label);
    void deliver_event(std::optional<std::string> target, std::string_view event, const Json& payload);
    void process_exit_request(std::optional<int> code);

    Context context_;
    std::vector<std::string> args_;
    std::unique_ptr<Backend> backend_;
    std::unique_ptr<AutostartService> autostart_;
    std::unique_ptr<SingleInstance> single_instance_;

    mutable std::mutex states_mutex_;
    std::map<std::type_index, std::any> states_;

    mutable std::mutex windows_mutex_;
    std::vector<WindowPtr> windows_;
    // Each window's current page, counted: a load that starts or a page process that ends
    // makes the next one, and closes the channels of the one before.
    std::mutex pages_mutex_;
    std::map<std::string, std::shared_ptr<std::atomic<std::uint64_t>>, std::less<>> pages_;

    SetupHook setup_;
    RunEventHandler run_handler_;
    InvokeHandler invoke_;
    PageLoadHook page_load_;
    WindowEventHook window_event_;
    ShortcutHandler shortcut_handler_;
    SecondInstanceHandler second_instance_;
    bool exiting_ = false;

    std::mutex threads_mutex_;
    std::condition_variable threads_done_;
    unsigned running_threads_ = 0;

    TaskPool task_pool_{"task", 4};
    TaskPool blocking_pool_{"blocking", kBlockingThreads, kBlockingIdle};
    net::HttpClient http_{"network"};
};

class AppBuilder {
public:
    AppBuilder(std::unique_ptr<Backend> backend, std::vector<std::string> args);

    AppBuilder& single_instance(SecondInstanceHandler handler);
    AppBuilder& autostart(std::vector<std::string> launch_args);
    AppBuilder& clipboard();
    AppBuilder& opener();
    AppBuilder& global_shortcut(ShortcutHandler handler);
    AppBuilder& on_page_load(PageLoadHook hook);
    template <class T>
    AppBuilder& manage(std::shared_ptr<T> value) {
        registrations_.push_back("state");
        pending_states_.push_back([value](App& app) { app.manage(value); });
        return *this;
    }
    AppBuilder& invoke_handler(InvokeHandler handler);
    AppBuilder& setup(SetupHook hook);
    AppBuilder& on_window_event(WindowEventHook hook);

    // The registrations in the order they were made, for tests of the assembly.
    const std::vector<std::string>& registrations() const { return registrations_; }
    bool wants_single_instance() const { return static_cast<bool>(second_instance_); }

    Result<std::unique_ptr<App>> build(Context context);

private:
    std::unique_ptr<Backend> backend_;
    std::vector<std::string> args_;
    std::vector<std::string> registrations_;
    std::vector<std::function<void(App&)>> pending_states_;
    SecondInstanceHandler second_instance_;
    std::vector<std::string> autostart_args_;
    ShortcutHandler shortcut_handler_;
    PageLoadHook page_load_;
    InvokeHandler invoke_;
    SetupHook setup_;
    WindowEventHook window_event_;
};

} // namespace platform
