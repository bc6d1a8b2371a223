/*
 * Emulates a desktop for tests: windows, shortcuts, tray, opener, clipboard and toasts change only
 * in-memory state and append each request to a text log that tests read back. HeadlessDesktop
 * keeps the shared Records behind one mutex: the log, injected failures keyed by operation name,
 * windows, monitors, delivered events and the exit code. It also keeps a task queue, which runs
 * only when pump_until or run_loop drains it on the calling thread. Window changes go through
 * HeadlessWindow::operate and desktop call so they run on the loop thread. Each service checks
 * failure_for before acting, so fail_operation can make one named operation fail.
 */
#include <cstdio>
#include <cstdlib>
#include <stdexcept>

#include <platform/descriptors.hpp>
#include <platform/loop_call.hpp>

#include <platform/headless/headless.hpp>
#include <platform/win32_clipboard.hpp>
#include <platform/win32_registry.hpp>

namespace platform::headless {

namespace {

// A broken lock here means a test's own callback threw inside it: the desktop's records can
// no longer be trusted, and the test fails loudly.
template <class T, class F>
auto locked(Mutex<T>& mutex, F&& f) {
    // The guard stays alive until the function returns, so f runs with the lock held the whole
    // time and its result leaves by value.
    auto guard = mutex.lock();
    if (!guard) throw std::logic_error(kPoisonedLock);
    return f(**guard);
}

} // namespace

template <class F>
auto HeadlessDesktop::with_records(F&& f) const {
    // Defined here, ahead of its first use in this file, so that each caller's lambda can
    // instantiate it.
    return locked(records_, std::forward<F>(f));
}

// ---------------- window ----------------

HeadlessWindow::HeadlessWindow(HeadlessDesktop& desktop, WindowConfig config, std::string init_script)
    : desktop_(desktop), config_(std::move(config)), init_script_(std::move(init_script)),
      state_(State{.visible = config_.visible,
                   .decorations = config_.decorations,
                   .size = {static_cast<unsigned>(config_.width), static_cast<unsigned>(config_.height)}}) {}

// Failures are looked up by the operation name without its arguments, while the log keeps the
// arguments. For label "main" and name "set_size:800,600", full is "window:main:set_size:800,600".
// The search starts at index 8 + 4 = 12, just past the colon after the label, and finds the colon
// at 20, so base is "window:main:set_size". For "show" no further colon is found, so base is the
// whole string.
Status HeadlessWindow::operate(const std::string& name, std::function<void(State&)> op, std::function<void()> then) {
    auto full = "window:" + config_.label + ":" + name;
    auto base = full.substr(0, full.find(':', 8 + config_.label.size()));
    // The follow-up runs with no lock held, because move_focus, close_requested and destroyed lock
    // this window's state or the records themselves.
    return desktop_.call([this, full, base, op = std::move(op), then = std::move(then)]() -> Status {
        // The destroyed check comes first, so a destroyed window reports "window destroyed" even
        // when a failure is injected, and nothing is logged for it.
        if (locked(state_, [](State& s) { return s.destroyed; })) return fail("window destroyed");
        if (auto failure = desktop_.failure_for(base)) {
            desktop_.record(full + ":failed");
            return fail(*failure);
        }
        locked(state_, op);
        desktop_.record(full);
        if (then) then();
        return ok();
    });
}

// Showing does not change focus; only set_focus and focus moves do.
Status HeadlessWindow::show() {
    return operate("show", [](State& s) { s.visible = true; });
}
// After hiding, the window gives up focus, and move_focus sends the loss event if it had focus.
Status HeadlessWindow::hide() {
    return operate(
        "hide", [](State& s) { s.visible = false; }, [this] { desktop_.move_focus(config_.label, false); });
}
// The state is left alone here; move_focus sets the flag so that the other windows lose focus and
// get their events.
Status HeadlessWindow::set_focus() {
    return operate(
        "set_focus", [](State&) {}, [this] { desktop_.move_focus(config_.label, true); });
}
Status HeadlessWindow::unminimize() {
    return operate("unminimize", [](State& s) { s.minimized = false; });
}
Status HeadlessWindow::set_decorations(bool on) {
    // The log entry carries "true" or "false", but a failure injected under
    // "window:<label>:set_decorations" applies to both.
    return operate(std::string("set_decorations:") + (on ? "true" : "false"), [on](State& s) { s.decorations = on; });
}
Status HeadlessWindow::set_position(PhysicalPosition p) {
    return operate("set_position:" + std::to_string(p.x) + "," + std::to_string(p.y),
                   [p](State& s) { s.position = p; });
}
// Logical and physical sizes are treated alike because scale_factor is always 1.0. The size is
// truncated: 800.5 by 600 is logged as "set_size:800.5,600" and stored as 800 by 600.
Status HeadlessWindow::set_size(LogicalSize size) {
    char text[64];
    std::snprintf(text, sizeof text, "set_size:%g,%g", size.width, size.height);
    return operate(text, [size](State& s) {
        s.size = {static_cast<unsigned>(size.width), static_cast<unsigned>(size.height)};
    });
}
Status HeadlessWindow::set_physical_size(PhysicalSize size) {
    return operate("set_physical_size:" + std::to_string(size.width) + "," + std::to_string(size.height),
                   [size](State& s) { s.size = size; });
}
Status HeadlessWindow::set_ignore_cursor_events(bool ignore) {
    return operate(std::string("set_ignore_cursor_events:") + (ignore ? "true" : "false"),
                   [ignore](State& s) { s.ignore_cursor = ignore; });
}
// Only logged; no dragging is emulated.
Status HeadlessWindow::start_dragging() {
    return operate("start_dragging", [](State&) {});
}
// The state is untouched: close_requested lets the attached sink decide, or destroys the window
// when no sink is attached.
Status HeadlessWindow::close() {
    return operate(
        "close", [](State&) {}, [this] { desktop_.close_requested(config_.label); });
}
// Marking the state destroyed makes every later operate and query on this object fail, even while
// other owners still hold it. The follow-up then removes it from the desktop's window list and
// sends the destroyed event.
Status HeadlessWindow::destroy() {
    return operate(
        "destroy",
        [](State& s) {
            s.destroyed = true;
            s.visible = false;
            s.focused = false;
        },
        [this] { desktop_.destroyed(config_.label); });
}

namespace {

std::string page_url(const WindowConfig& config) {
    return "nalvo://localhost" + (config.url.starts_with('/') ? config.url : "/" + config.url);
}

const char* reason_name(PageEndReason reason) {
    switch (reason) {
    case PageEndReason::crashed: return "crashed";
    case PageEndReason::exceeded_memory: return "exceeded_memory";
    case PageEndReason::terminated: return "terminated";
    }
    // Reached only by a value outside the three named enumerators.
    return "unknown";
}

} // namespace

// Clearing the stopped page first means a later stopped-page button press finds nothing and does
// nothing. The page load is posted, so it runs on a later pump.
Status HeadlessWindow::reload() {
    return operate(
        "reload", [](State& s) { s.stopped_page.reset(); },
        [this] { desktop_.load_page(config_.label, page_url(config_)); });
}
// Stored until reload or press_stopped_page_button takes it away.
Status HeadlessWindow::show_stopped_page(const StoppedPage& page) {
    return operate("show_stopped_page", [page](State& s) { s.stopped_page = page; });
}

template <class T, class F>
Result<T> HeadlessWindow::query(const char* name, F read) const {
    // Queries run on the caller's thread, not the loop. An injected failure is keyed by the full
    // name and is not logged.
    if (auto failure = desktop_.failure_for("window:" + config_.label + ":" + name)) return fail(*failure);
    return locked(state_, [&](const State& s) -> Result<T> {
        if (s.destroyed) return fail("window destroyed");
        return read(s);
    });
}

Result<bool> HeadlessWindow::is_visible() const {
    return query<bool>("is_visible", [](const State& s) { return s.visible; });
}
Result<bool> HeadlessWindow::is_focused() const {
    return query<bool>("is_focused", [](const State& s) { return s.focused; });
}
Result<bool> HeadlessWindow::is_minimized() const {
    return query<bool>("is_minimized", [](const State& s) { return s.minimized; });
}
Result<PhysicalPosition> HeadlessWindow::outer_position() const {
    return query<PhysicalPosition>("outer_position", [](const State& s) { return s.position; });
}
Result<PhysicalSize> HeadlessWindow::outer_size() const {
    return query<PhysicalSize>("outer_size", [](const State& s) { return s.size; });
}
Result<PhysicalSize> HeadlessWindow::inner_size() const {
    // Same as the outer size: the emulated window has no frame.
    return query<PhysicalSize>("inner_size", [](const State& s) { return s.size; });
}
Result<double> HeadlessWindow::scale_factor() const {
    return query<double>("scale_factor", [](const State&) { return 1.0; });
}

// The window's position picks the monitor whose half-open rectangle contains it. With one monitor
// at (0,0) sized 1920x1080, position (1920,0) lies outside it and falls through to the first
// monitor. Unlike query, this does not fail on a destroyed window.
Result<std::optional<Monitor>> HeadlessWindow::current_monitor() const {
    if (auto failure = desktop_.failure_for("window:" + config_.label + ":current_monitor")) return fail(*failure);
    auto position = state().position;
    auto monitors = desktop_.monitors();
    for (const auto& m : monitors) {
        if (position.x >= m.position.x && position.y >= m.position.y &&
            position.x < m.position.x + static_cast<int>(m.size.width) &&
            position.y < m.position.y + static_cast<int>(m.size.height))
            return std::optional<Monitor>(m);
    }
    // With no monitors there is no answer. Otherwise a position outside every monitor reports the
    // first one.
    if (monitors.empty()) return std::optional<Monitor>();
    return std::optional<Monitor>(monitors.front());
}

// A copy taken under the lock, so callers read it without holding the lock.
HeadlessWindow::State HeadlessWindow::state() const {
    return locked(state_, [](const State& s) { return s; });
}

// A direct state change for tests: no loop, no injected failure and no log entry.
void HeadlessWindow::set_minimized(bool minimized) {
    locked(state_, [&](State& s) { s.minimized = minimized; });
}

// ---------------- services ----------------

Status HeadlessShortcuts::unregister_all() {
    // The injected failure is logged with ":failed", and the registered set stays as it was.
    if (auto failure = desktop_.failure_for("shortcut:unregister_all")) {
        desktop_.record("shortcut:unregister_all:failed");
        return fail(*failure);
    }
    {
        std::lock_guard lock(mutex_);
        registered_.clear();
    }
    desktop_.record("shortcut:unregister_all");
    return ok();
}

Status HeadlessShortcuts::register_shortcut(const Shortcut& shortcut) {
    auto text = shortcut.to_string();
    // The failure key omits the accelerator, so one injected failure blocks every registration;
    // the log still names the accelerator.
    if (auto failure = desktop_.failure_for("shortcut:register")) {
        desktop_.record("shortcut:register:" + text + ":failed");
        return fail(*failure);
    }
    {
        std::lock_guard lock(mutex_);
        // An accelerator claimed through take_by_other_program cannot be registered; the set is
        // left unchanged and the shortcut is logged as ":taken".
        if (taken_.contains(text)) {
            desktop_.record("shortcut:register:" + text + ":taken");
            return fail("HotKey already registered");
        }
        registered_.insert(text);
    }
    desktop_.record("shortcut:register:" + text);
    return ok();
}

// No failure check and no log entry; it succeeds even when the shortcut was never registered.
Status HeadlessShortcuts::unregister(const Shortcut& shortcut) {
    std::lock_guard lock(mutex_);
    registered_.erase(shortcut.to_string());
    return ok();
}

bool HeadlessShortcuts::is_registered(const Shortcut& shortcut) const {
    std::lock_guard lock(mutex_);
    return registered_.contains(shortcut.to_string());
}

std::vector<std::string> HeadlessShortcuts::registered() const {
    std::lock_guard lock(mutex_);
    return {registered_.begin(), registered_.end()};
}

// The accelerator must match Shortcut::to_string text exactly to block a registration. A shortcut
// that is already registered stays registered.
void HeadlessShortcuts::take_by_other_program(const std::string& accelerator) {
    std::lock_guard lock(mutex_);
    taken_.insert(accelerator);
}

// A second create replaces the whole spec, menu and callbacks included.
Status HeadlessTray::create(TraySpec tray_spec) {
    if (auto failure = desktop_.failure_for("tray:create")) return fail(*failure);
    {
        std::lock_guard lock(mutex_);
        spec_ = std::move(tray_spec);
    }
    desktop_.record("tray:create");
    return ok();
}

Status HeadlessTray::set_item_label(const std::string& item_id, const std::string& label) {
    if (auto failure = desktop_.failure_for("tray:set_label")) return fail(*failure);
    std::lock_guard lock(mutex_);
    // The first item with a matching id is relabelled. A missing tray or a missing id fails
    // without a log entry.
    if (!spec_) return fail("no tray");
    for (auto& item : spec_->menu)
        if (item.id == item_id) {
            item.label = label;
            desktop_.record("tray:set_label:" + item_id + ":" + label);
            return ok();
        }
    return fail("no menu item " + item_id);
}

std::optional<TraySpec> HeadlessTray::tray_spec() const {
    std::lock_guard lock(mutex_);
    return spec_;
}

std::vector<std::string> HeadlessTray::labels() const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> labels;
    if (spec_)
        for (const auto& item : spec_->menu) labels.push_back(item.separator ? "---" : item.label);
    return labels;
}

Status HeadlessOpener::open_url(const std::string& url) {
    if (auto failure = desktop_.failure_for("opener:open_url")) return fail(*failure);
    // Only URLs are kept in a list of their own; paths and reveals appear only in the log.
    desktop_.with_records([&](auto& r) { r.opened_urls.push_back(url); });
    desktop_.record("opener:open_url:" + url);
    return ok();
}

Status HeadlessOpener::open_path(const std::string& path) {
    if (auto failure = desktop_.failure_for("opener:open_path")) return fail(*failure);
    desktop_.record("opener:open_path:" + path);
    return ok();
}

Status HeadlessOpener::reveal(const std::vector<std::string>& paths) {
    if (auto failure = desktop_.failure_for("opener:reveal")) return fail(*failure);
    auto resolved = resolve_reveal_paths(paths);
    // When path resolution fails nothing is logged. Otherwise each resolved path gets its own
    // entry.
    if (!resolved) return fail(resolved.error());
    for (const auto& path : *resolved) desktop_.record("opener:reveal:" + path.string());
    return ok();
}

Result<std::string> HeadlessClipboard::read_text() {
    if (auto failure = desktop_.failure_for("clipboard:read_text")) return fail(*failure);
    return service_.read_text();
}

Status HeadlessClipboard::write_text(const std::string& text) {
    if (auto failure = desktop_.failure_for("clipboard:write_text")) return fail(*failure);
    return service_.write_text(text);
}

// The injected failure is checked before the overriding image, so it wins over answer_image_as_is.
Result<RgbaImage> HeadlessClipboard::read_image() {
    if (auto failure = desktop_.failure_for("clipboard:read_image")) return fail(*failure);
    {
        std::lock_guard lock(mutex_);
        // An image set by answer_image_as_is is handed back as given, bypassing the service until
        // it is reset to none.
        if (image_as_is_) return *image_as_is_;
    }
    return service_.read_image();
}

void HeadlessClipboard::answer_image_as_is(std::optional<RgbaImage> image) {
    std::lock_guard lock(mutex_);
    image_as_is_ = std::move(image);
}

void HeadlessClipboard::set_image(std::optional<RgbaImage> image) {
    // With no image, nothing is written; win32::emulation::change_by_other_program handles that
    // case instead.
    if (!image) {
        win32::emulation::change_by_other_program();
        return;
    }
    (void)service_.write_image(*image);
}

// ---------------- desktop ----------------

HeadlessDesktop::HeadlessDesktop(std::filesystem::path root)
    : root_(std::move(root)), loop_thread_(std::this_thread::get_id()) {
    // The thread that builds the desktop becomes the loop thread. call and create_window run work
    // directly only on that thread.
    std::filesystem::create_directories(root_);
    // The Windows emulation starts afresh with each desktop; the registry lives in its folder.
    winrt::emulation::reset();
    win32::registry_emulation::reset();
    // The registry file lives under this desktop's root, so each desktop's registry starts from
    // its own folder.
    win32::registry_emulation::use_file(root_ / "registry" / "HKCU.json");
    toasts_ = std::make_shared<HeadlessToasts>(*this);
    // The toast host is installed after the WinRT reset so that the reset cannot remove it.
    winrt::emulation::install_host(toasts_);
    win32::emulation::reset();
    with_records([](Records& r) {
        // Starts with one 1920x1080 monitor at the origin and the cursor at (100,100).
        // set_monitors replaces both.
        r.monitors.push_back(Monitor{"headless-1", {0, 0}, {1920, 1080}, {0, 0}, {1920, 1040}, 1.0});
        r.cursor = PhysicalPosition{100, 100};
    });
}

HeadlessDesktop::~HeadlessDesktop() {
    // The host is removed only while it is still this desktop's, so a host installed by a later
    // desktop stays.
    if (winrt::emulation::host() == toasts_) winrt::emulation::install_host(nullptr);
}

// The sink is held as a plain pointer. While it is null, window, page, command and shortcut events
// have nowhere to go.
void HeadlessDesktop::attach(BackendSink* sink) { sink_ = sink; }

void HeadlessDesktop::post(std::function<void()> task) {
    {
        std::lock_guard lock(tasks_mutex_);
        tasks_.push_back(std::move(task));
    }
    // Wakes a pump_until that is waiting with an empty queue.
    wake_.notify_all();
}

bool HeadlessDesktop::on_loop_thread() const { return std::this_thread::get_id() == loop_thread_; }

void HeadlessDesktop::run_loop() {
    // The headless loop ends when the process would have exited.
    while (!exit_code()) pump_until([this] { return exit_code().has_value(); }, std::chrono::hours(1));
}

void HeadlessDesktop::exit_process(int code) {
    std::fflush(stdout);
    std::fflush(stderr);
    // When set, the process ends at once, and destructors and atexit handlers do not run; that is
    // why the streams are flushed first.
    if (exit_ends_process_) std::_Exit(code);
    with_records([&](Records& r) {
        // Only the first exit code is kept, though every call is logged.
        if (!r.exit_code) r.exit_code = code;
    });
    record("exit:" + std::to_string(code));
    // Lets a waiting pump re-check its predicate, such as run_loop's exit test.
    wake_.notify_all();
}

void HeadlessDesktop::relaunch() { record("relaunch"); }

Result<WindowPtr> HeadlessDesktop::create_window(const WindowConfig& config, const std::string& init_script) {
    // Two failure keys apply: "window:create" for any window and "window:<label>:create" for one
    // label.
    if (auto failure = failure_for("window:create")) return fail(*failure);
    if (auto failure = failure_for("window:" + config.label + ":create")) return fail(*failure);
    auto make = [this, config, init_script]() -> Result<WindowPtr> {
        // As the real desktop, whose window needs descriptors for its web view's process.
        NALVO_TRY(check_window_descriptors(with_records([](Records& r) { return r.windows.size(); })));
        auto window = std::make_shared<HeadlessWindow>(*this, config, init_script);
        with_records([&](Records& r) { r.windows.push_back(window); });
        record("window:" + config.label + ":create");
        return WindowPtr(window);
    };
    // On the loop thread the window is made at once. Otherwise the work is posted and waited on
    // for call_limit(), and fail(kLoopLate) is returned when the loop is late.
    if (on_loop_thread()) return make();
    // The caller was told it failed, so no window may stay behind.
    return call_on_loop<Result<WindowPtr>>([this](std::function<void()> task) { post(std::move(task)); }, call_limit(),
                                           std::move(make), fail(kLoopLate),
                                           [](Result<WindowPtr>& made) {
                                               // Runs on the window the loop made after the caller
                                               // had already given up; the destroy status is
                                               // discarded.
                                               if (made) (void)(*made)->destroy();
                                           });
}

Status HeadlessDesktop::call(std::function<Status()> fn) {
    // Work posted from the loop thread would wait on the very loop that runs it, so it runs
    // directly instead.
    if (on_loop_thread()) return fn();
    return call_on_loop<Status>([this](std::function<void()> task) { post(std::move(task)); }, call_limit(),
                                std::move(fn), fail(kLoopLate));
}

void HeadlessDesktop::deliver_event(const std::string& window_label, const std::string& event,
                                    const std::optional<std::string>& emitted_to, const Json& payload) {
    // Stored whole for events() and also logged with the payload as JSON text.
    with_records([&](Records& r) { r.events.push_back({window_label, event, emitted_to, payload}); });
    record("event:" + window_label + ":" + event + ":" + dump_json(payload));
}

void HeadlessDesktop::set_channel_observer(std::function<void(const ChannelMessage&)> observer) {
    with_records([&](Records& r) { r.channel_observer = std::move(observer); });
}

void HeadlessDesktop::deliver_channel(const std::string& window_label, std::uint64_t channel, const Json& message) {
    // The observer is copied out of the records and called after the lock is released, so it can
    // call back into the desktop.
    auto observer = with_records([&](Records& r) {
        r.channel_messages.push_back({window_label, channel, message});
        return r.channel_observer;
    });
    if (observer) observer({window_label, channel, message});
    record("channel:" + window_label + ":" + std::to_string(channel) + ":" + dump_json(message));
}

void HeadlessDesktop::deliver_focus(const std::string& window_label, bool focused) {
    // Kept apart from the log, which holds what the shell asked of the desktop.
    with_records([&](Records& r) { r.page_focus[window_label].push_back(focused); });
}

std::vector<bool> HeadlessDesktop::page_focus(const std::string& window_label) const {
    return with_records([&](Records& r) {
        auto found = r.page_focus.find(window_label);
        // A label with no focus reports gives an empty list, not an error.
        return found == r.page_focus.end() ? std::vector<bool>() : found->second;
    });
}

std::vector<Monitor> HeadlessDesktop::monitors() const {
    return with_records([](Records& r) { return r.monitors; });
}

std::optional<Monitor> HeadlessDesktop::primary_monitor() const {
    // The first monitor counts as primary.
    return with_records([](Records& r) -> std::optional<Monitor> {
        if (r.monitors.empty()) return std::nullopt;
        return r.monitors.front();
    });
}

Result<PhysicalPosition> HeadlessDesktop::cursor_position() const {
    if (auto failure = failure_for("cursor_position")) return fail(*failure);
    return with_records([](Records& r) -> Result<PhysicalPosition> {
        // Fails after set_monitors was called with no cursor.
        if (!r.cursor) return fail("no cursor");
        return *r.cursor;
    });
}

void HeadlessDesktop::set_monitors(std::vector<Monitor> monitors, std::optional<PhysicalPosition> cursor) {
    with_records([&](Records& r) {
        r.monitors = std::move(monitors);
        r.cursor = cursor;
    });
}

AppPaths HeadlessDesktop::paths(const std::string& identifier) const {
    // Config, data and cache folders are per identifier; the other folders are shared by all
    // identifiers under the same root.
    return AppPaths{root_ / "config" / identifier,
                    root_ / "data" / identifier,
                    root_ / "cache" / identifier,
                    root_ / "resources",
                    root_ / "Downloads",
                    root_ / "config" / "autostart",
                    root_ / "resources" / "nalvo-desktop",
                    root_ / "runtime"};
}

std::vector<std::string> HeadlessDesktop::log() const {
    return with_records([](Records& r) { return r.log; });
}

std::vector<std::string> HeadlessDesktop::take_log() {
    // Empties the log, so later checks see only newer entries.
    return with_records([](Records& r) { return std::exchange(r.log, {}); });
}

void HeadlessDesktop::record(std::string entry) {
    with_records([&](Records& r) { r.log.push_back(std::move(entry)); });
}

void HeadlessDesktop::fail_operation(const std::string& name, const std::string& text) {
    // One text per name; a later call for the same name replaces it. Names are the keys the
    // operations look up, such as "window:main:show".
    with_records([&](Records& r) { r.failures[name] = text; });
}

void HeadlessDesktop::clear_failures() {
    with_records([](Records& r) { r.failures.clear(); });
}

std::optional<std::string> HeadlessDesktop::failure_for(const std::string& name) const {
    return with_records([&](Records& r) -> std::optional<std::string> {
        auto found = r.failures.find(name);
        if (found == r.failures.end()) return std::nullopt;
        return found->second;
    });
}

// Queued tasks run on the calling thread. The predicate is checked whenever the queue is empty and
// after each task. The deadline is tested only while the queue is empty, so a steady flow of tasks
// keeps this running.
bool HeadlessDesktop::pump_until(const std::function<bool()>& pred, std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        std::function<void()> task;
        {
            std::unique_lock lock(tasks_mutex_);
            while (tasks_.empty()) {
                lock.unlock();
                // The queue lock is released first because the predicate may take it itself, as
                // pump's does.
                if (pred()) return true;
                lock.lock();
                // A task posted while the predicate ran is served before any wait.
                if (!tasks_.empty()) break;
                // Waits are at most 10 ms, so a predicate that changes without a notify is still
                // seen soon. The function returns false only once the deadline has passed with the
                // queue empty.
                if (wake_.wait_until(
                        lock, std::min(deadline, std::chrono::steady_clock::now() + std::chrono::milliseconds(10))) ==
                        std::cv_status::timeout &&
                    std::chrono::steady_clock::now() >= deadline)
                    return false;
            }
            task = std::move(tasks_.front());
            tasks_.pop_front();
        }
        // Runs with the queue unlocked, so the task may post more work.
        task();
        if (pred()) return true;
    }
}

void HeadlessDesktop::pump(std::chrono::milliseconds limit) {
    // Returns as soon as the queue is empty, even if a task run later would post more.
    pump_until(
        [this] {
            std::lock_guard lock(tasks_mutex_);
            return tasks_.empty();
        },
        limit);
}

CommandAnswer HeadlessDesktop::invoke(const std::string& window_label, const std::string& name, Payload payload,
                                      std::chrono::milliseconds limit) {
    // The empty responder is replaced in invoke_request.
    return invoke_request(CommandRequest{name, window_label, std::move(payload), Responder()}, limit);
}

CommandAnswer HeadlessDesktop::invoke_json_body(const std::string& window_label, const std::string& name,
                                                std::string_view body, std::chrono::milliseconds limit) {
    auto document = parse_json_document(body);
    // Bad JSON is answered at once, without reaching the sink.
    if (!document) return CommandError{"invalid JSON arguments: " + document.error()};
    CommandRequest request{name, window_label, std::move(document->value), Responder()};
    // Member-level faults ride along with the request for the command handler.
    request.argument_faults = std::move(document->member_faults);
    return invoke_request(std::move(request), limit);
}

CommandAnswer HeadlessDesktop::invoke_request(CommandRequest command, std::chrono::milliseconds limit) {
    // The answer lives in shared storage, so a responder that fires after this call timed out
    // writes to live memory, not a dead stack frame.
    auto answer = std::make_shared<std::optional<CommandAnswer>>();
    auto answer_mutex = std::make_shared<std::mutex>();
    command.responder = Responder([answer, answer_mutex](CommandAnswer value) {
        std::lock_guard lock(*answer_mutex);
        *answer = std::move(value);
    });
    auto request = std::make_shared<CommandRequest>(std::move(command));
    post([this, request] {
        // With no sink attached the command is never answered, and the call times out.
        if (sink_) sink_->on_command(std::move(*request));
    });
    auto done = [&] {
        std::lock_guard lock(*answer_mutex);
        return answer->has_value();
    };
    // The caller's thread pumps the queue itself, so the posted command runs during this wait.
    if (!pump_until(done, limit)) return CommandError{"test: the command was not answered in time"};
    std::lock_guard lock(*answer_mutex);
    return std::move(**answer);
}

void HeadlessDesktop::load_page(const std::string& window_label, const std::string& url) {
    post([this, window_label, url] {
        record("page-load:" + window_label + ":started");
        if (sink_) sink_->on_page_load(window_label, PageLoadEvent{PageLoadStage::started, url});
        record("page-load:" + window_label + ":finished");
        if (sink_) sink_->on_page_load(window_label, PageLoadEvent{PageLoadStage::finished, url});
    });
}

// Labels of windows that no longer exist are ignored. Only an event is sent; the window's state is
// unchanged.
void HeadlessDesktop::end_page_process(const std::string& window_label, PageEndReason reason) {
    post([this, window_label, reason] {
        auto window = this->window(window_label);
        if (!window) return;
        record("page-process:" + window_label + ":" + reason_name(reason));
        auto event = WindowEvent::page_process_ended(reason);
        if (sink_) sink_->on_window_event(window_label, event);
    });
}

void HeadlessDesktop::press_stopped_page_button(const std::string& window_label) {
    post([this, window_label] {
        auto window = this->window(window_label);
        if (!window) return;
        // Takes and clears the stopped page in one step, so a second press does nothing.
        bool shown = locked(window->state_, [](HeadlessWindow::State& s) {
                         return std::exchange(s.stopped_page, {});
                     }).has_value();
        if (!shown) return;
        record("stopped-page:" + window_label + ":button");
        // The reload is posted again, so it runs on a later pump step than the press.
        load_page(window_label, page_url(window->config()));
    });
}

void HeadlessDesktop::request_close(const std::string& window_label) {
    post([this, window_label] { close_requested(window_label); });
}

void HeadlessDesktop::close_requested(const std::string& label) {
    WindowEvent event(WindowEvent::Kind::close_requested);
    record("window-event:" + label + ":close_requested");
    if (sink_) {
        sink_->on_window_event(label, event);
    } else if (auto window = this->window(label)) {
        // Nobody to ask: the window goes, as a real one would.
        (void)window->destroy();
    }
}

void HeadlessDesktop::destroyed(const std::string& label) {
    // Only the desktop's list forgets the window. Holders of its pointer keep a window whose state
    // says destroyed.
    with_records([&](Records& r) { std::erase_if(r.windows, [&](const auto& w) { return w->label() == label; }); });
    WindowEvent event(WindowEvent::Kind::destroyed);
    record("window-event:" + label + ":destroyed");
    if (sink_) sink_->on_window_event(label, event);
}

void HeadlessDesktop::press_shortcut(const Shortcut& shortcut) {
    post([this, shortcut] {
        // Registration is checked when the task runs, so a shortcut unregistered in the meantime
        // is ignored.
        if (sink_ && shortcuts_.is_registered(shortcut)) sink_->on_shortcut(shortcut, ShortcutState::pressed);
    });
}

void HeadlessDesktop::release_shortcut(const Shortcut& shortcut) {
    // Releases come from a watcher thread, not the loop.
    if (sink_ && shortcuts_.is_registered(shortcut)) sink_->on_shortcut(shortcut, ShortcutState::released);
}

void HeadlessDesktop::click_tray_item(const std::string& item_id) {
    post([this, item_id] {
        // The tray callbacks run on a copy, outside the tray's lock, so a menu callback may
        // relabel items.
        auto tray_spec = tray_.tray_spec();
        if (tray_spec && tray_spec->on_menu) tray_spec->on_menu(item_id);
    });
}

void HeadlessDesktop::click_tray_icon(const TrayIconEvent& event) {
    post([this, event] {
        auto tray_spec = tray_.tray_spec();
        if (tray_spec && tray_spec->on_icon) tray_spec->on_icon(event);
    });
}

void HeadlessDesktop::set_focus_from_user(const std::string& window_label, bool focused) {
    post([this, window_label, focused] { move_focus(window_label, focused); });
}

// Focusing one window clears every other focused window. Unfocusing one leaves the others alone.
// With a focused and b not, move_focus("b", true) gives a the value false && !true = false and b
// the value true. The sink then gets a's loss and then b's gain.
void HeadlessDesktop::move_focus(const std::string& label, bool focused) {
    std::vector<std::string> lost;
    std::optional<std::string> gained;
    // The window list is copied, so each window's state is locked without the records lock held.
    for (const auto& window : with_records([](Records& r) { return r.windows; })) {
        bool mine = window->label() == label;
        bool changed = locked(window->state_, [&](HeadlessWindow::State& s) {
            bool now = mine ? focused : s.focused && !focused;
            // Destroyed windows and windows already in the wanted state send no event.
            if (s.destroyed || s.focused == now) return false;
            s.focused = now;
            return true;
        });
        if (!changed) continue;
        if (mine && focused) gained = window->label();
        else lost.push_back(window->label());
    }
    // The gain goes last, so every loss is reported first.
    if (gained) lost.push_back(*gained);
    for (const auto& each : lost) {
        WindowEvent event(WindowEvent::Kind::focused, gained == each);
        if (sink_) sink_->on_window_event(each, event);
    }
}

std::shared_ptr<HeadlessWindow> HeadlessDesktop::window(const std::string& label) const {
    // Returns the first window with that label, or null once it is destroyed or was never made.
    return with_records([&](Records& r) -> std::shared_ptr<HeadlessWindow> {
        for (const auto& w : r.windows)
            if (w->label() == label) return w;
        return nullptr;
    });
}

std::vector<DeliveredEvent> HeadlessDesktop::events() const {
    return with_records([](Records& r) { return r.events; });
}

std::vector<ChannelMessage> HeadlessDesktop::channel_messages() const {
    return with_records([](Records& r) { return r.channel_messages; });
}

std::vector<std::string> HeadlessDesktop::opened_urls() const {
    return with_records([](Records& r) { return r.opened_urls; });
}

// Empty until exit_process runs with the process kept alive.
std::optional<int> HeadlessDesktop::exit_code() const {
    return with_records([](Records& r) { return r.exit_code; });
}

} // namespace platform::headless
