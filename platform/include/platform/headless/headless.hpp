#pragma once
// The in-memory desktop the tests run on. Windows are records; every window operation,
// page delivery and service call goes to one ordered log; any operation can be made to
// fail; the test acts as the user and the page through the driver calls at the bottom.
// The loop thread is the thread that made the desktop; its loop runs while the test pumps.
// Window operations and create_window keep the real desktop's contract (window.hpp): from
// another thread they wait, within call_limit(), for the pump to run them.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <platform/backend.hpp>
#include <platform/headless/toasts.hpp>
#include <platform/mutex.hpp>
#include <platform/win32_clipboard_service.hpp>

namespace platform::headless {

struct DeliveredEvent {
    std::string window_label;
    std::string event;
    std::optional<std::string> emitted_to;
    Json payload;
};

struct ChannelMessage {
    std::string window_label;
    std::uint64_t channel;
    Json message;
};

class HeadlessDesktop;

class HeadlessWindow final : public Window {
public:
    HeadlessWindow(HeadlessDesktop& desktop, WindowConfig config, std::string init_script);
    const std::string& label() const override { return config_.label; }
    const WindowConfig& config() const override { return config_; }
    const std::string& init_script() const { return init_script_; }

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
    // Both load in a moment, as the real desktop's do: the page-load events are posted.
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

    struct State {
        bool visible = false;
        bool focused = false;
        bool minimized = false;
        bool decorations = true;
        bool ignore_cursor = false;
        bool destroyed = false;
        PhysicalPosition position;
        PhysicalSize size;
        std::optional<StoppedPage> stopped_page;  // shown in place of the app's page
    };
    State state() const;
    void set_minimized(bool minimized);  // the user minimised it

private:
    friend class HeadlessDesktop;
    // Runs op on the loop thread, then `then` (what the desktop does next, before the call
    // returns); from another thread it waits for the loop.
    Status operate(const std::string& name, std::function<void(State&)> op, std::function<void()> then = {});
    template <class T, class F>
    Result<T> query(const char* name, F read) const;
    HeadlessDesktop& desktop_;
    WindowConfig config_;
    std::string init_script_;
    mutable Mutex<State> state_;
};

class HeadlessShortcuts final : public GlobalShortcutService {
public:
    explicit HeadlessShortcuts(HeadlessDesktop& desktop) : desktop_(desktop) {}
    Status unregister_all() override;
    Status register_shortcut(const Shortcut& shortcut) override;
    Status unregister(const Shortcut& shortcut) override;
    bool is_registered(const Shortcut& shortcut) const override;
    std::vector<std::string> registered() const;
    // Combinations that another program holds.
    void take_by_other_program(const std::string& accelerator);

private:
    HeadlessDesktop& desktop_;
    mutable std::mutex mutex_;
    std::set<std::string> registered_;
    std::set<std::string> taken_;
};

class HeadlessTray final : public TrayService {
public:
    explicit HeadlessTray(HeadlessDesktop& desktop) : desktop_(desktop) {}
    Status create(TraySpec tray_spec) override;
    Status set_item_label(const std::string& item_id, const std::string& label) override;
    std::optional<TraySpec> tray_spec() const;
    std::vector<std::string> labels() const;  // separators as "---"

private:
    friend class HeadlessDesktop;
    HeadlessDesktop& desktop_;
    mutable std::mutex mutex_;
    std::optional<TraySpec> spec_;
};

class HeadlessOpener final : public OpenerService {
public:
    explicit HeadlessOpener(HeadlessDesktop& desktop) : desktop_(desktop) {}
    Status open_url(const std::string& url) override;
    Status open_path(const std::string& path) override;
    // Records "opener:reveal:<absolute path>" for each path; fails as "opener:reveal".
    Status reveal(const std::vector<std::string>& paths) override;

private:
    HeadlessDesktop& desktop_;
};

// The framework's clipboard over the process's Win32 clipboard store, which each new
// desktop empties; the shell's own Win32 clipboard calls meet the same store.
class HeadlessClipboard final : public ClipboardService {
public:
    explicit HeadlessClipboard(HeadlessDesktop& desktop) : desktop_(desktop) {}
    Result<std::string> read_text() override;
    Status write_text(const std::string& text) override;
    Result<RgbaImage> read_image() override;
    // Another program copies an image (a CF_DIB), or empties the clipboard (none).
    void set_image(std::optional<RgbaImage> image);
    // The image read answers this record as it is, even one whose buffer does not match its
    // size, until cleared (none).
    void answer_image_as_is(std::optional<RgbaImage> image);

private:
    HeadlessDesktop& desktop_;
    win32::Win32ClipboardService service_;
    std::mutex mutex_;
    std::optional<RgbaImage> image_as_is_;
};

class HeadlessDesktop final : public Backend {
public:
    // root: a private folder that stands in for the user's home and runtime folders.
    explicit HeadlessDesktop(std::filesystem::path root);
    ~HeadlessDesktop() override;

    void attach(BackendSink* sink) override;
    void post(std::function<void()> task) override;
    bool on_loop_thread() const override;
    void run_loop() override;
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

    // ---- the test's side ----
    const std::filesystem::path& root() const { return root_; }
    // How long a call from another thread waits for the pump.
    static constexpr std::chrono::milliseconds kCallLimit{10000};
    std::chrono::milliseconds call_limit() const { return call_limit_.load(); }
    void set_call_limit(std::chrono::milliseconds limit) { call_limit_.store(limit); }
    std::vector<std::string> log() const;
    std::vector<std::string> take_log();
    void record(std::string entry);
    // Makes every later operation with this log name fail with the text (until cleared).
    void fail_operation(const std::string& name, const std::string& text);
    void clear_failures();
    std::optional<std::string> failure_for(const std::string& name) const;

    // Runs queued loop tasks until none is left (or the deadline).
    void pump(std::chrono::milliseconds limit = std::chrono::milliseconds(5000));
    // Runs loop tasks until pred holds; false on time-out. The default limits are long: they
    // only end a wait that failed, and a busy machine must not end one that did not.
    bool pump_until(const std::function<bool()>& pred,
                    std::chrono::milliseconds limit = std::chrono::milliseconds(30'000));

    // A command as a page of the window would send it; pumps until it is answered.
    CommandAnswer invoke(const std::string& window_label, const std::string& name, Payload payload,
                         std::chrono::milliseconds limit = std::chrono::milliseconds(30'000));
    // A command whose JSON body text is read as the real transport reads it.
    CommandAnswer invoke_json_body(const std::string& window_label, const std::string& name, std::string_view body,
                                   std::chrono::milliseconds limit = std::chrono::milliseconds(30'000));
    void load_page(const std::string& window_label, const std::string& url = "nalvo://localhost/");
    // The process of the window's page ends, as a crash or the system's memory killer ends it.
    void end_page_process(const std::string& window_label, PageEndReason reason = PageEndReason::crashed);
    // The user presses the button of the stopped page that the window shows (nothing otherwise).
    void press_stopped_page_button(const std::string& window_label);
    void request_close(const std::string& window_label);
    void press_shortcut(const Shortcut& shortcut);
    void release_shortcut(const Shortcut& shortcut);  // call from any thread
    void click_tray_item(const std::string& item_id);
    void click_tray_icon(const TrayIconEvent& event);
    void set_focus_from_user(const std::string& window_label, bool focused);
    // The focus changes each page was given, in order.
    std::vector<bool> page_focus(const std::string& window_label) const;

    std::shared_ptr<HeadlessWindow> window(const std::string& label) const;
    std::vector<DeliveredEvent> events() const;
    std::vector<ChannelMessage> channel_messages() const;
    // Called on the sending thread as each channel message is delivered (null: none).
    void set_channel_observer(std::function<void(const ChannelMessage&)> observer);
    std::vector<std::string> opened_urls() const;
    std::optional<int> exit_code() const;
    // Makes exit_process end the process at once, as the real one does, for a test that runs
    // a start in a child process; by default it only records the code.
    void set_exit_ends_process(bool ends) { exit_ends_process_ = ends; }
    void set_monitors(std::vector<Monitor> monitors, std::optional<PhysicalPosition> cursor);

    HeadlessShortcuts& shortcut_service() { return shortcuts_; }
    HeadlessTray& tray_service() { return tray_; }
    HeadlessClipboard& clipboard_service() { return clipboard_; }
    HeadlessToasts& toast_service() { return *toasts_; }

private:
    friend class HeadlessWindow;
    friend class HeadlessOpener;
    // The keyboard focus goes to the window or leaves it; each window whose focus changed
    // reports it, the one that lost it first (loop thread).
    void move_focus(const std::string& label, bool focused);
    // The window's close request and its end, on the loop thread.
    void close_requested(const std::string& label);
    void destroyed(const std::string& label);
    // Runs fn on the loop thread: at once there, else through the pump, waiting for it.
    Status call(std::function<Status()> fn);
    CommandAnswer invoke_request(CommandRequest request, std::chrono::milliseconds limit);

    std::filesystem::path root_;
    std::thread::id loop_thread_;
    BackendSink* sink_ = nullptr;
    std::atomic<std::chrono::milliseconds> call_limit_{kCallLimit};

    // The loop's queue, which the pump waits on.
    mutable std::mutex tasks_mutex_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> tasks_;

    // What the desktop holds and has seen, for the test to read.
    struct Records {
        std::vector<std::string> log;
        std::map<std::string, std::string> failures;
        std::vector<std::shared_ptr<HeadlessWindow>> windows;
        std::vector<DeliveredEvent> events;
        std::vector<ChannelMessage> channel_messages;
        std::function<void(const ChannelMessage&)> channel_observer;
        std::map<std::string, std::vector<bool>> page_focus;
        std::vector<std::string> opened_urls;
        std::optional<int> exit_code;
        std::vector<Monitor> monitors;
        std::optional<PhysicalPosition> cursor;
    };
    template <class F>
    auto with_records(F&& f) const;
    mutable Mutex<Records> records_;
    std::atomic<bool> exit_ends_process_{false};

    HeadlessShortcuts shortcuts_{*this};
    HeadlessTray tray_{*this};
    HeadlessOpener opener_{*this};
    HeadlessClipboard clipboard_{*this};
    // Installed as the toast emulation's notification centre while this desktop lives.
    std::shared_ptr<HeadlessToasts> toasts_;
};

} // namespace platform::headless
