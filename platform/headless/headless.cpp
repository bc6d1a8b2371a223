#include <cstdlib>
#include <cstdio>
#include <future>

#include <platform/headless/headless.hpp>
#include <platform/win32_registry.hpp>
#include <platform/win32_clipboard.hpp>

namespace platform::headless {

// ---------------- window ----------------

HeadlessWindow::HeadlessWindow(HeadlessDesktop& desktop, WindowConfig config, std::string init_script)
    : desktop_(desktop), config_(std::move(config)), init_script_(std::move(init_script)) {
    state_.visible = config_.visible;
    state_.decorations = config_.decorations;
    state_.size = {static_cast<unsigned>(config_.width), static_cast<unsigned>(config_.height)};
}

Status HeadlessWindow::operate(const std::string& name, std::function<void(State&)> op) {
    auto full = "window:" + config_.label + ":" + name;
    auto base = full.substr(0, full.find(':', 8 + config_.label.size()));
    auto run = [this, full, base, op = std::move(op)]() -> Status {
        {
            std::lock_guard lock(mutex_);
            if (state_.destroyed) return fail("window destroyed");
        }
        if (auto failure = desktop_.failure_for(base)) {
            desktop_.record(full + ":failed");
            return fail(*failure);
        }
        {
            std::lock_guard lock(mutex_);
            op(state_);
        }
        desktop_.record(full);
        return ok();
    };
    if (desktop_.on_loop_thread()) return run();
    desktop_.post([run] { (void)run(); });
    return ok();
}

Status HeadlessWindow::show() {
    return operate("show", [](State& s) { s.visible = true; });
}
Status HeadlessWindow::hide() {
    return operate("hide", [](State& s) {
        s.visible = false;
        s.focused = false;
    });
}
Status HeadlessWindow::set_focus() {
    return operate("set_focus", [](State& s) { s.focused = true; });
}
Status HeadlessWindow::unminimize() {
    return operate("unminimize", [](State& s) { s.minimized = false; });
}
Status HeadlessWindow::set_decorations(bool on) {
    return operate(std::string("set_decorations:") + (on ? "true" : "false"), [on](State& s) { s.decorations = on; });
}
Status HeadlessWindow::set_position(PhysicalPosition p) {
    return operate("set_position:" + std::to_string(p.x) + "," + std::to_string(p.y), [p](State& s) { s.position = p; });
}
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
Status HeadlessWindow::start_dragging() {
    return operate("start_dragging", [](State&) {});
}
Status HeadlessWindow::close() {
    auto status = operate("close", [](State&) {});
    if (status) desktop_.request_close(config_.label);
    return status;
}
Status HeadlessWindow::destroy() {
    auto status = operate("destroy", [](State& s) {
        s.destroyed = true;
        s.visible = false;
    });
    if (status) {
        auto label = config_.label;
        auto* desktop = &desktop_;
        desktop_.post([desktop, label] { desktop->destroyed(label); });
    }
    return status;
}

#define NALVO_QUERY(name, expr)                                                   \
    if (auto failure = desktop_.failure_for("window:" + config_.label + ":" name)) \
        return fail(*failure);                                                    \
    std::lock_guard lock(mutex_);                                                 \
    if (state_.destroyed) return fail("window destroyed");                        \
    return expr;

Result<bool> HeadlessWindow::is_visible() const { NALVO_QUERY("is_visible", state_.visible) }
Result<bool> HeadlessWindow::is_focused() const { NALVO_QUERY("is_focused", state_.focused) }
Result<bool> HeadlessWindow::is_minimized() const { NALVO_QUERY("is_minimized", state_.minimized) }
Result<PhysicalPosition> HeadlessWindow::outer_position() const { NALVO_QUERY("outer_position", state_.position) }
Result<PhysicalSize> HeadlessWindow::outer_size() const { NALVO_QUERY("outer_size", state_.size) }
Result<PhysicalSize> HeadlessWindow::inner_size() const { NALVO_QUERY("inner_size", state_.size) }
Result<double> HeadlessWindow::scale_factor() const { NALVO_QUERY("scale_factor", 1.0) }
#undef NALVO_QUERY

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
    if (monitors.empty()) return std::optional<Monitor>();
    return std::optional<Monitor>(monitors.front());
}

HeadlessWindow::State HeadlessWindow::state() const {
    std::lock_guard lock(mutex_);
    return state_;
}

void HeadlessWindow::set_minimized(bool minimized) {
    std::lock_guard lock(mutex_);
    state_.minimized = minimized;
}

// ---------------- services ----------------

Status HeadlessShortcuts::unregister_all() {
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
    if (auto failure = desktop_.failure_for("shortcut:register")) {
        desktop_.record("shortcut:register:" + text + ":failed");
        return fail(*failure);
    }
    {
        std::lock_guard lock(mutex_);
        if (taken_.contains(text)) {
            desktop_.record("shortcut:register:" + text + ":taken");
            return fail("HotKey already registered");
        }
        registered_.insert(text);
    }
    desktop_.record("shortcut:register:" + text);
    return ok();
}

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

void HeadlessShortcuts::take_by_other_program(const std::string& accelerator) {
    std::lock_guard lock(mutex_);
    taken_.insert(accelerator);
}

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
    {
        std::lock_guard lock(desktop_.mutex_);
        desktop_.opened_urls_.push_back(url);
    }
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

Result<RgbaImage> HeadlessClipboard::read_image() {
    if (auto failure = desktop_.failure_for("clipboard:read_image")) return fail(*failure);
    {
        std::lock_guard lock(mutex_);
        if (image_as_is_) return *image_as_is_;
    }
    return service_.read_image();
}

void HeadlessClipboard::answer_image_as_is(std::optional<RgbaImage> image) {
    std::lock_guard lock(mutex_);
    image_as_is_ = std::move(image);
}

void HeadlessClipboard::set_image(std::optional<RgbaImage> image) {
    if (!image) {
        win32::emulation::change_by_other_program();
        return;
    }
    (void)service_.write_image(*image);
}

// ---------------- desktop ----------------

HeadlessDesktop::HeadlessDesktop(std::filesystem::path root) : root_(std::move(root)), loop_thread_(std::this_thread::get_id()) {
    std::filesystem::create_directories(root_);
    // The Windows emulation starts afresh with each desktop; the registry lives in its folder.
    winrt::emulation::reset();
    win32::registry_emulation::reset();
    win32::registry_emulation::use_file(root_ / "registry" / "HKCU.json");
    toasts_ = std::make_shared<HeadlessToasts>(*this);
    winrt::emulation::install_host(toasts_);
    win32::emulation::reset();
    monitors_.push_back(Monitor{"headless-1", {0, 0}, {1920, 1080}, {0, 0}, {1920, 1040}, 1.0});
    cursor_ = PhysicalPosition{100, 100};
}

HeadlessDesktop::~HeadlessDesktop() {
    if (winrt::emulation::host() == toasts_) winrt::emulation::install_host(nullptr);
}

void HeadlessDesktop::attach(BackendSink* sink) { sink_ = sink; }

void HeadlessDesktop::post(std::function<void()> task) {
    {
        std::lock_guard lock(mutex_);
        tasks_.push_back(std::move(task));
    }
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
    if (exit_ends_process_) std::_Exit(code);
    {
        std::lock_guard lock(mutex_);
        if (!exit_code_) exit_code_ = code;
    }
    record("exit:" + std::to_string(code));
    wake_.notify_all();
}

void HeadlessDesktop::relaunch() { record("relaunch"); }

Result<WindowPtr> HeadlessDesktop::create_window(const WindowConfig& config, const std::string& init_script) {
    if (auto failure = failure_for("window:create")) return fail(*failure);
    if (auto failure = failure_for("window:" + config.label + ":create")) return fail(*failure);
    auto window = std::make_shared<HeadlessWindow>(*this, config, init_script);
    {
        std::lock_guard lock(mutex_);
        windows_.push_back(window);
    }
    record("window:" + config.label + ":create");
    return WindowPtr(window);
}

void HeadlessDesktop::deliver_event(const std::string& window_label, const std::string& event,
                                    const std::optional<std::string>& emitted_to, const Json& payload) {
    {
        std::lock_guard lock(mutex_);
        events_.push_back({window_label, event, emitted_to, payload});
    }
    record("event:" + window_label + ":" + event + ":" + dump_json(payload));
}

void HeadlessDesktop::set_channel_observer(std::function<void(const ChannelMessage&)> observer) {
    std::lock_guard lock(mutex_);
    channel_observer_ = std::move(observer);
}

void HeadlessDesktop::deliver_channel(const std::string& window_label, std::uint64_t channel, const Json& message) {
    std::function<void(const ChannelMessage&)> observer;
    {
        std::lock_guard lock(mutex_);
        channel_messages_.push_back({window_label, channel, message});
        observer = channel_observer_;
    }
    if (observer) observer({window_label, channel, message});
    record("channel:" + window_label + ":" + std::to_string(channel) + ":" + dump_json(message));
}

std::vector<Monitor> HeadlessDesktop::monitors() const {
    std::lock_guard lock(mutex_);
    return monitors_;
}

std::optional<Monitor> HeadlessDesktop::primary_monitor() const {
    std::lock_guard lock(mutex_);
    if (monitors_.empty()) return std::nullopt;
    return monitors_.front();
}

Result<PhysicalPosition> HeadlessDesktop::cursor_position() const {
    if (auto failure = failure_for("cursor_position")) return fail(*failure);
    std::lock_guard lock(mutex_);
    if (!cursor_) return fail("no cursor");
    return *cursor_;
}

void HeadlessDesktop::set_monitors(std::vector<Monitor> monitors, std::optional<PhysicalPosition> cursor) {
    std::lock_guard lock(mutex_);
    monitors_ = std::move(monitors);
    cursor_ = cursor;
}

AppPaths HeadlessDesktop::paths(const std::string& identifier) const {
    return AppPaths{root_ / "config" / identifier, root_ / "data" / identifier, root_ / "cache" / identifier,
                    root_ / "resources", root_ / "Downloads", root_ / "config" / "autostart",
                    root_ / "resources" / "nalvo-desktop", root_ / "runtime"};
}

std::vector<std::string> HeadlessDesktop::log() const {
    std::lock_guard lock(mutex_);
    return log_;
}

std::vector<std::string> HeadlessDesktop::take_log() {
    std::lock_guard lock(mutex_);
    return std::exchange(log_, {});
}

void HeadlessDesktop::record(std::string entry) {
    std::lock_guard lock(mutex_);
    log_.push_back(std::move(entry));
}

void HeadlessDesktop::fail_operation(const std::string& name, const std::string& text) {
    std::lock_guard lock(mutex_);
    failures_[name] = text;
}

void HeadlessDesktop::clear_failures() {
    std::lock_guard lock(mutex_);
    failures_.clear();
}

std::optional<std::string> HeadlessDesktop::failure_for(const std::string& name) const {
    std::lock_guard lock(mutex_);
    auto found = failures_.find(name);
    if (found == failures_.end()) return std::nullopt;
    return found->second;
}

bool HeadlessDesktop::pump_until(const std::function<bool()>& pred, std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        std::function<void()> task;
        {
            std::unique_lock lock(mutex_);
            while (tasks_.empty()) {
                lock.unlock();
                if (pred()) return true;
                lock.lock();
                if (!tasks_.empty()) break;
                if (wake_.wait_until(lock, std::min(deadline, std::chrono::steady_clock::now() + std::chrono::milliseconds(10))) ==
                        std::cv_status::timeout &&
                    std::chrono::steady_clock::now() >= deadline)
                    return false;
            }
            task = std::move(tasks_.front());
            tasks_.pop_front();
        }
        task();
        if (pred()) return true;
    }
}

void HeadlessDesktop::pump(std::chrono::milliseconds limit) {
    pump_until(
        [this] {
            std::lock_guard lock(mutex_);
            return tasks_.empty();
        },
        limit);
}

CommandAnswer HeadlessDesktop::invoke(const std::string& window_label, const std::string& name, Payload payload,
                                      std::chrono::milliseconds limit) {
    return invoke_request(CommandRequest{name, window_label, std::move(payload), Responder()}, limit);
}

CommandAnswer HeadlessDesktop::invoke_json_body(const std::string& window_label, const std::string& name,
                                                std::string_view body, std::chrono::milliseconds limit) {
    auto document = parse_json_document(body);
    if (!document) return CommandError{"invalid JSON arguments: " + document.error()};
    CommandRequest request{name, window_label, std::move(document->value), Responder()};
    request.argument_faults = std::move(document->member_faults);
    return invoke_request(std::move(request), limit);
}

CommandAnswer HeadlessDesktop::invoke_request(CommandRequest command, std::chrono::milliseconds limit) {
    auto answer = std::make_shared<std::optional<CommandAnswer>>();
    auto answer_mutex = std::make_shared<std::mutex>();
    command.responder = Responder([answer, answer_mutex](CommandAnswer value) {
        std::lock_guard lock(*answer_mutex);
        *answer = std::move(value);
    });
    auto request = std::make_shared<CommandRequest>(std::move(command));
    post([this, request] {
        if (sink_) sink_->on_command(std::move(*request));
    });
    auto done = [&] {
        std::lock_guard lock(*answer_mutex);
        return answer->has_value();
    };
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

void HeadlessDesktop::request_close(const std::string& window_label) {
    post([this, window_label] {
        WindowEvent event(WindowEvent::Kind::close_requested);
        record("window-event:" + window_label + ":close_requested");
        if (sink_) sink_->on_window_event(window_label, event);
    });
}

void HeadlessDesktop::destroyed(const std::string& label) {
    {
        std::lock_guard lock(mutex_);
        std::erase_if(windows_, [&](const auto& w) { return w->label() == label; });
    }
    WindowEvent event(WindowEvent::Kind::destroyed);
    record("window-event:" + label + ":destroyed");
    if (sink_) sink_->on_window_event(label, event);
}

void HeadlessDesktop::press_shortcut(const Shortcut& shortcut) {
    post([this, shortcut] {
        if (sink_ && shortcuts_.is_registered(shortcut)) sink_->on_shortcut(shortcut, ShortcutState::pressed);
    });
}

void HeadlessDesktop::release_shortcut(const Shortcut& shortcut) {
    // Releases come from a watcher thread, not the loop.
    if (sink_ && shortcuts_.is_registered(shortcut)) sink_->on_shortcut(shortcut, ShortcutState::released);
}

void HeadlessDesktop::click_tray_item(const std::string& item_id) {
    post([this, item_id] {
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
    post([this, window_label, focused] {
        WindowEvent event(WindowEvent::Kind::focused, focused);
        if (sink_) sink_->on_window_event(window_label, event);
    });
}

std::shared_ptr<HeadlessWindow> HeadlessDesktop::window(const std::string& label) const {
    std::lock_guard lock(mutex_);
    for (const auto& w : windows_)
        if (w->label() == label) return w;
    return nullptr;
}

std::vector<DeliveredEvent> HeadlessDesktop::events() const {
    std::lock_guard lock(mutex_);
    return events_;
}

std::vector<ChannelMessage> HeadlessDesktop::channel_messages() const {
    std::lock_guard lock(mutex_);
    return channel_messages_;
}

std::vector<std::string> HeadlessDesktop::opened_urls() const {
    std::lock_guard lock(mutex_);
    return opened_urls_;
}

std::optional<int> HeadlessDesktop::exit_code() const {
    std::lock_guard lock(mutex_);
    return exit_code_;
}

} // namespace platform::headless
