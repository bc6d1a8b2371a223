/*
 * Builds the application object and routes everything the backend reports into it: page commands,
 * page loads, window events, shortcuts and exit requests. A builder collects hooks and
 * registrations, then `build` moves them into a new `App`, sets up autostart and the optional
 * single-instance lock, and attaches the app to the backend last. Commands whose name contains `|`
 * are built-in and pass an ACL check before a name-by-name dispatch; all other commands go to the
 * invoke handler. Each window label has a shared page counter that is bumped on page start, page
 * process end and window destruction, and reply channels drop messages once their window's counter
 * has moved past the value they were made with. The destructor waits for spawned threads, shuts
 * down HTTP, drains both pools, drops the states and then drains the pools again before detaching
 * from the backend.
 */
#include <algorithm>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <set>
#include <system_error>
#include <thread>

#include <unistd.h>

#include <platform/app.hpp>
#include <platform/args.hpp>
#include <platform/autostart.hpp>
#include <platform/url.hpp>

namespace platform {

namespace {

// The shell's own event names: pages may listen to them but never emit them.
const std::set<std::string, std::less<>> kShellEvents = {"nalvo:update-status",
                                                         "nalvo:update-prepare",
                                                         "desktop-shell:auth-callback",
                                                         "nalvo-desktop:notification-activated",
                                                         "nalvo-native:capture",
                                                         "nalvo-native:models-changed",
                                                         "quick-nalvo:show",
                                                         "quick-nalvo:reset",
                                                         "quick-nalvo:review",
                                                         "quick-nalvo:dismiss"};

// Accepts only a non-empty name made of ASCII letters, digits and `-`, `/`, `:` or `_`. For
// example, "quick-nalvo:show" passes, while "a b" and "" fail. The cast to unsigned char keeps
// negative chars away from isalnum, where they would be undefined behaviour.
bool is_valid_event_name(std::string_view name) {
    if (name.empty()) return false;
    return std::all_of(name.begin(), name.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '/' || c == ':' || c == '_';
    });
}

// A reply channel tied to one window label and to the page count that was current when the request
// arrived, so it serves only the page that asked for it.
class Channel final : public ReplyChannel {
public:
    Channel(Backend* backend, std::string label, std::uint64_t id,
            std::shared_ptr<const std::atomic<std::uint64_t>> current_page, std::uint64_t page)
        : backend_(backend), label_(std::move(label)), id_(id), current_page_(std::move(current_page)), page_(page) {}
    // Returns ok even when the message is dropped, so a sender cannot tell a stale channel from a
    // live one.
    Status send(const Json& message) override {
        // The page's successor numbers its own channels from 1 again: nothing of this one's may
        // reach it.
        if (current_page_->load() != page_) return ok();
        backend_->deliver_channel(label_, id_, message);
        return ok();
    }
    std::uint64_t id() const override { return id_; }
    const std::string& window_label() const override { return label_; }

private:
    Backend* backend_;
    std::string label_;
    std::uint64_t id_;
    // Held by shared_ptr so the channel still sees the counter after `on_window_event` erases the
    // map entry. That counter was bumped before the erase, so a channel from a destroyed window
    // stays closed for good. A new window with the same label gets a fresh counter object, which
    // this channel never reads.
    std::shared_ptr<const std::atomic<std::uint64_t>> current_page_;
    std::uint64_t page_;
};

// Targets the window named by a string "label" field when the JSON payload is an object that has
// one. Otherwise it falls back to the requesting window, so window commands act on their caller by
// default.
std::string optional_label(const CommandRequest& request) {
    const auto* json = std::get_if<Json>(&request.payload);
    if (json && json->is_object()) {
        auto found = json->find("label");
        if (found != json->end() && found->is_string()) return found->get<std::string>();
    }
    return request.window_label;
}

// Nests position, size and work area as {x,y} and {width,height} objects, the shape the page side
// reads for every monitor query here.
Json monitor_json(const Monitor& monitor) {
    return Json{{"name", monitor.name},
                {"position", {{"x", monitor.position.x}, {"y", monitor.position.y}}},
                {"size", {{"width", monitor.size.width}, {"height", monitor.size.height}}},
                {"workArea",
                 {{"position", {{"x", monitor.work_area_position.x}, {"y", monitor.work_area_position.y}}},
                  {"size", {{"width", monitor.work_area_size.width}, {"height", monitor.work_area_size.height}}}}},
                {"scaleFactor", monitor.scale_factor}};
}

// Wraps a successful value as Json and passes a failure through with its error text unchanged.
template <class T>
Result<Json> as_json(const Result<T>& value) {
    if (!value) return fail(value.error());
    return Json(*value);
}

} // namespace

App::~App() {
    {
        std::unique_lock lock(threads_mutex_);
        // Blocks until every thread started by `spawn_thread` has finished, because their bodies
        // may still use this App.
        threads_done_.wait(lock, [this] { return running_threads_ == 0; });
    }
    // Transfers still running end as aborted; their completions may queue tasks.
    http_.shutdown();
    // States go while the pools can still run what their owners stop with.
    task_pool_.wait_idle();
    blocking_pool_.wait_idle();
    {
        // The states are swapped out under the lock and destroyed when this block closes. Their
        // destructors therefore run without `states_mutex_` held, while both pools are still
        // available.
        std::map<std::type_index, std::any> states;
        {
            std::lock_guard lock(states_mutex_);
            states.swap(states_);
        }
    }
    // A state's owner may have queued one last task while it stopped; it runs on a whole App.
    task_pool_.wait_idle();
    blocking_pool_.wait_idle();
    // Undoes the attach done in `build`, after all queued work has drained.
    backend_->attach(nullptr);
    single_instance_.reset();
}

// The count goes up before the thread exists, so the destructor's wait cannot miss a thread that
// is still starting. `finished` lowers it on normal return, on an exception from the body, and
// when thread creation itself throws, in which case the error text is returned.
Status App::spawn_thread(std::function<void()> body) {
    {
        std::lock_guard lock(threads_mutex_);
        ++running_threads_;
    }
    auto finished = [this] {
        std::lock_guard lock(threads_mutex_);
        if (--running_threads_ == 0) threads_done_.notify_all();
    };
    try {
        std::thread([body = std::move(body), finished] {
            try {
                body();
            } catch (...) {
                finished();
                throw;
            }
            finished();
        }).detach();
    } catch (const std::system_error& error) {
        finished();
        return fail(error.what());
    }
    return ok();
}

// Paths are looked up per configured identifier, so two apps with different identifiers get
// separate folders.
AppPaths App::paths() const { return backend_->paths(context_.config.identifier); }

// Linear scan under the lock that returns the first window with that label, or nullptr when none
// matches.
WindowPtr App::get_window(std::string_view label) const {
    std::lock_guard lock(windows_mutex_);
    for (const auto& window : windows_)
        if (window->label() == label) return window;
    return nullptr;
}

// Returns a copy so callers can iterate and call into windows without holding `windows_mutex_`.
std::vector<WindowPtr> App::windows() const {
    std::lock_guard lock(windows_mutex_);
    return windows_;
}

// Each page API script is followed by a newline if it lacks one, then the caller's script is
// appended. For example, ["a","b\n"] with "c" gives "a\nb\nc". A duplicate label is refused before
// the backend is asked to create anything.
Result<WindowPtr> App::create_window(const WindowConfig& config, const std::string& init_script) {
    if (get_window(config.label)) return fail("a window with label `" + config.label + "` already exists");
    std::string script;
    for (const auto& api : context_.page_api_scripts) {
        script += api;
        if (!script.empty() && script.back() != '\n') script += '\n';
    }
    script += init_script;
    auto window = NALVO_TRY(backend_->create_window(config, script));
    std::lock_guard lock(windows_mutex_);
    windows_.push_back(window);
    return window;
}

// Iterates a snapshot of the windows. With a target set, only windows whose label matches receive
// the event, and the target is still passed on to the backend.
void App::deliver_event(std::optional<std::string> target, std::string_view event, const Json& payload) {
    for (const auto& window : windows()) {
        if (target && window->label() != *target) continue;
        backend_->deliver_event(window->label(), std::string(event), target, payload);
    }
}

// Broadcasts to every window. Reserved shell names are not checked here; only page-originated
// emits in `handle_builtin` are refused.
Status App::emit(std::string_view event, const Json& payload) {
    if (!is_valid_event_name(event)) return fail("invalid event name `" + std::string(event) + "`");
    deliver_event(std::nullopt, event, payload);
    return ok();
}

Status App::emit_to(std::string_view label, std::string_view event, const Json& payload) {
    if (!is_valid_event_name(event)) return fail("invalid event name `" + std::string(event) + "`");
    deliver_event(std::string(label), event, payload);
    return ok();
}

// The marker must be an object with exactly one key, "__nalvoChannel", holding an unsigned number.
// For example, {"__nalvoChannel": 7} yields channel 7, while a negative id or an extra key is
// rejected. The channel captures the page value that `on_command` stamped on the request.
Result<std::shared_ptr<ReplyChannel>> App::reply_channel(const CommandRequest& request, const Json& marker) {
    if (marker.is_object() && marker.size() == 1) {
        auto found = marker.find("__nalvoChannel");
        if (found != marker.end() && found->is_number_unsigned())
            return std::make_shared<Channel>(backend_.get(), request.window_label, found->get<std::uint64_t>(),
                                             page_counter(request.window_label), request.page);
    }
    return fail("invalid type: expected a reply channel");
}

// Creates the counter at 0 the first time a label is seen. Handing out the shared pointer lets
// channels outlive the map entry.
std::shared_ptr<std::atomic<std::uint64_t>> App::page_counter(const std::string& label) {
    std::lock_guard lock(pages_mutex_);
    auto& counter = pages_[label];
    if (!counter) counter = std::make_shared<std::atomic<std::uint64_t>>(0);
    return counter;
}

void App::new_page(const std::string& label) { page_counter(label)->fetch_add(1); }

// Only posts the request, so exit handling runs later through `post` rather than inside the
// caller.
void App::exit(int code) {
    post([this, code] { process_exit_request(code); });
}

void App::restart() { exit(kRestartExitCode); }

// The run handler sees the request first and may prevent it. A restart code relaunches the process
// before the same exit path, and a missing code exits with status 0.
void App::process_exit_request(std::optional<int> code) {
    ExitRequest request(code);
    RunEvent event{RunEvent::Kind::exit_requested, &request};
    if (run_handler_) run_handler_(*this, event);
    if (request.prevented()) return;
    int status = code.value_or(0);
    if (status == kRestartExitCode) backend_->relaunch();
    exiting_ = true;
    backend_->exit_process(status);
}

// A failing setup hook prints its error and exits the process with status 101. The ready event is
// sent only after setup succeeds.
bool App::start(RunEventHandler handler) {
    run_handler_ = std::move(handler);
    if (setup_) {
        auto status = setup_(*this);
        if (!status) {
            std::fprintf(stderr, "Failed to setup app: %s\n", status.error().c_str());
            backend_->exit_process(101);
            return false;
        }
    }
    RunEvent ready{RunEvent::Kind::ready, nullptr};
    if (run_handler_) run_handler_(*this, ready);
    return true;
}

// After the loop returns, `_exit(0)` ends the process without running static destructors or atexit
// handlers, even if `exit_process` returned.
void App::run(RunEventHandler handler) {
    start(std::move(handler));
    backend_->run_loop();
    backend_->exit_process(0);
    _exit(0);
}

// Stamps the window's current page count on the request so reply channels made from it can later
// tell whether their page is gone. A name such as "window|show" goes to the built-ins; a name
// without `|` goes to the invoke handler.
void App::on_command(CommandRequest request) {
    request.page = page_counter(request.window_label)->load();
    if (request.name.find('|') != std::string::npos) {
        handle_builtin(std::move(request));
        return;
    }
    if (invoke_ && invoke_(*this, request)) {
        // A large body left behind after handling is moved into a pool task, so freeing it does
        // not happen on this thread.
        if (request.large_body)
            task_pool_.spawn(
                [left = std::make_shared<Payload>(std::move(request.payload))]() mutable { left.reset(); });
        return;
    }
    // Reached when no invoke handler is set or when it returns false.
    request.responder.reject("Command " + request.name + " not found");
}

// The counter is bumped on `started` before the hook runs, so channels of the previous page are
// closed before the new page can act.
void App::on_page_load(const std::string& label, const PageLoadEvent& event) {
    if (event.stage == PageLoadStage::started) new_page(label);
    auto window = get_window(label);
    if (window && page_load_) page_load_(*this, window, event);
}

void App::on_window_event(const std::string& label, WindowEvent& event) {
    auto window = get_window(label);
    if (!window) return;
    // Closed before the hooks run: what they release must not reach a page through them.
    if (event.kind() == WindowEvent::Kind::page_process_ended) new_page(label);
    if (window_event_) window_event_(*this, window, event);
    // Focus changes are forwarded to the backend after the hook has seen them.
    if (event.kind() == WindowEvent::Kind::focused) {
        backend_->deliver_focus(label, event.focused());
    } else if (event.kind() == WindowEvent::Kind::close_requested && !event.close_prevented()) {
        (void)window->destroy();
    } else if (event.kind() == WindowEvent::Kind::destroyed) {
        {
            std::lock_guard lock(windows_mutex_);
            std::erase(windows_, window);
        }
        // A later window of the same label counts its pages afresh; this one's channels stay closed.
        new_page(label);
        // The counter was bumped just above, so any channel still holding it stays stale after
        // this entry is gone.
        std::lock_guard lock(pages_mutex_);
        pages_.erase(label);
    }
}

// A signal asks to exit with no code, so unless a handler prevents it the process exits with
// status 0.
void App::on_exit_signal() { process_exit_request(std::nullopt); }

void App::on_shortcut(const Shortcut& shortcut, ShortcutState state) {
    if (shortcut_handler_) shortcut_handler_(*this, shortcut, state);
}

// A failure that escapes as an exception still answers the command, with its text.
void App::handle_builtin(CommandRequest request) try {
    // The name and responder are bound by reference, so the lambdas below reuse them without
    // copying the request.
    auto& name = request.name;
    auto& responder = request.responder;
    // Every built-in goes through the ACL for the requesting window before any argument is read.
    if (!context_.capability.allows(request.window_label, name)) {
        responder.reject("Command " + name + " not allowed by ACL");
        return;
    }
    // Resolves the target window through `optional_label` and rejects when that label has no
    // window. Otherwise it answers with the op's result, whether success or failure.
    auto window_op = [&](auto op) {
        auto window = get_window(optional_label(request));
        if (!window) return responder.reject("window not found");
        responder.answer(op(*window));
    };

    if (name == "event|emit" || name == "event|emit_to") {
        auto event = args::string(request, "event");
        if (!event) return responder.reject(event.error());
        // Pages may not emit the shell's own event names; this check applies only to commands, not
        // to `App::emit`.
        if (kShellEvents.contains(*event)) return responder.reject("Event " + *event + " is reserved for the shell");
        // Moved out of the request: a payload is never deep-copied on its way to the windows.
        auto payload = args::optional_any(request, "payload");
        if (!payload) return responder.reject(payload.error());
        if (name == "event|emit") return responder.answer(emit(*event, *payload));
        // For emit_to, the target is read only after the event and payload have been validated.
        auto target = args::string(request, "target");
        if (!target) return responder.reject(target.error());
        return responder.answer(emit_to(*target, *event, *payload));
    }
    // Listening needs no bookkeeping here, since `deliver_event` sends to every window; both
    // commands simply resolve null.
    if (name == "event|listen" || name == "event|unlisten") return responder.resolve(nullptr);
    if (name == "app|name") return responder.resolve(context_.config.product_name);
    if (name == "app|version") return responder.resolve(context_.config.version);
    if (name == "app|identifier") return responder.resolve(context_.config.identifier);
    if (name == "app|supports_multiple_windows") return responder.resolve(true);

    if (name == "window|show") return window_op([&](Window& w) { return w.show(); });
    if (name == "window|close") return window_op([&](Window& w) { return w.close(); });
    if (name == "window|set_focus") return window_op([&](Window& w) { return w.set_focus(); });
    if (name == "window|unminimize") return window_op([&](Window& w) { return w.unminimize(); });
    if (name == "window|start_dragging") return window_op([&](Window& w) { return w.start_dragging(); });
    if (name == "window|is_visible") return window_op([&](Window& w) { return as_json(w.is_visible()); });
    if (name == "window|is_focused") return window_op([&](Window& w) { return as_json(w.is_focused()); });
    if (name == "window|is_minimized") return window_op([&](Window& w) { return as_json(w.is_minimized()); });
    if (name == "window|scale_factor") return window_op([&](Window& w) { return as_json(w.scale_factor()); });
    if (name == "window|title") return window_op([&](Window& w) -> Result<Json> { return Json(w.config().title); });
    if (name == "window|outer_position" || name == "window|inner_position")
        return window_op([&](Window& w) -> Result<Json> {
            auto p = NALVO_TRY(w.outer_position());
            return Json{{"x", p.x}, {"y", p.y}};
        });
    if (name == "window|outer_size" || name == "window|inner_size")
        return window_op([&](Window& w) -> Result<Json> {
            // The command name decides whether the outer or the inner size is measured.
            auto s = NALVO_TRY(name == "window|outer_size" ? w.outer_size() : w.inner_size());
            return Json{{"width", s.width}, {"height", s.height}};
        });
    if (name == "window|current_monitor")
        return window_op([&](Window& w) -> Result<Json> {
            auto m = NALVO_TRY(w.current_monitor());
            // A window that is on no known monitor answers null rather than failing.
            return m ? monitor_json(*m) : Json(nullptr);
        });
    // Needs no window, so it bypasses `window_op` and its label lookup.
    if (name == "window|primary_monitor") {
        auto m = primary_monitor();
        return responder.resolve(m ? monitor_json(*m) : Json(nullptr));
    }
    if (name == "window|available_monitors") {
        Json list = Json::array();
        for (const auto& m : monitors()) list.push_back(monitor_json(m));
        return responder.resolve(std::move(list));
    }
    if (name == "window|cursor_position") {
        auto p = cursor_position();
        if (!p) return responder.reject(p.error());
        return responder.resolve(Json{{"x", p->x}, {"y", p->y}});
    }
    if (name == "window|get_all_windows") {
        Json list = Json::array();
        for (const auto& w : windows()) list.push_back(w->label());
        return responder.resolve(std::move(list));
    }

    if (name == "autostart|enable") return responder.answer(autostart().enable());
    if (name == "autostart|disable") return responder.answer(autostart().disable());
    if (name == "autostart|is_enabled") return responder.answer(as_json(autostart().is_enabled()));

    if (name == "clipboard|read_text") return responder.answer(as_json(clipboard().read_text()));
    if (name == "clipboard|write_text") {
        auto text = args::string(request, "text");
        if (!text) return responder.reject(text.error());
        return responder.answer(clipboard().write_text(*text));
    }
    // The raw RGBA bytes are sent base64-encoded next to the width and height needed to rebuild
    // the image.
    if (name == "clipboard|read_image") {
        auto image = clipboard().read_image();
        if (!image) return responder.reject(image.error());
        std::string_view bytes(reinterpret_cast<const char*>(image->rgba.data()), image->rgba.size());
        return responder.resolve(
            Json{{"width", image->width}, {"height", image->height}, {"rgba", base64_encode(bytes)}});
    }

    // The accelerator text is parsed first, so an invalid one is rejected before the shortcut
    // registry is touched.
    if (name == "global-shortcut|register" || name == "global-shortcut|unregister" ||
        name == "global-shortcut|is_registered") {
        auto text = args::string(request, "shortcut");
        if (!text) return responder.reject(text.error());
        auto shortcut = parse_accelerator(*text);
        if (!shortcut) return responder.reject(shortcut.error());
        if (name == "global-shortcut|is_registered")
            return responder.resolve(global_shortcut().is_registered(*shortcut));
        if (name == "global-shortcut|register") return responder.answer(global_shortcut().register_shortcut(*shortcut));
        return responder.answer(global_shortcut().unregister(*shortcut));
    }

    if (name == "opener|open_url") {
        auto url = args::string(request, "url");
        if (!url) return responder.reject(url.error());
        // The URL must pass `check_external_url` before the opener sees it.
        if (auto checked = check_external_url(*url); !checked) return responder.reject(checked.error());
        return responder.answer(opener().open_url(*url));
    }

    // Reached by any `|` name that passed the ACL but matches no branch above.
    responder.reject("Command " + name + " not found");
} catch (const std::exception& error) {
    // Takes the responder from the request again, since the try block's references are out of
    // scope here.
    request.responder.reject(error.what());
}

AppBuilder::AppBuilder(std::unique_ptr<Backend> backend, std::vector<std::string> args)
    : backend_(std::move(backend)), args_(std::move(args)) {}

// Each builder call appends its name to `registrations_` in call order. Calling the same one twice
// appends twice and keeps the last handler.
AppBuilder& AppBuilder::single_instance(SecondInstanceHandler handler) {
    registrations_.push_back("single-instance");
    second_instance_ = std::move(handler);
    return *this;
}
AppBuilder& AppBuilder::autostart(std::vector<std::string> launch_args) {
    registrations_.push_back("autostart");
    autostart_args_ = std::move(launch_args);
    return *this;
}
AppBuilder& AppBuilder::clipboard() {
    registrations_.push_back("clipboard");
    return *this;
}
AppBuilder& AppBuilder::opener() {
    registrations_.push_back("opener");
    return *this;
}
AppBuilder& AppBuilder::global_shortcut(ShortcutHandler handler) {
    registrations_.push_back("global-shortcut");
    shortcut_handler_ = std::move(handler);
    return *this;
}
AppBuilder& AppBuilder::on_page_load(PageLoadHook hook) {
    registrations_.push_back("page-load");
    page_load_ = std::move(hook);
    return *this;
}
AppBuilder& AppBuilder::invoke_handler(InvokeHandler handler) {
    registrations_.push_back("invoke-handler");
    invoke_ = std::move(handler);
    return *this;
}
AppBuilder& AppBuilder::setup(SetupHook hook) {
    registrations_.push_back("setup");
    setup_ = std::move(hook);
    return *this;
}
AppBuilder& AppBuilder::on_window_event(WindowEventHook hook) {
    registrations_.push_back("window-event");
    window_event_ = std::move(hook);
    return *this;
}

Result<std::unique_ptr<App>> AppBuilder::build(Context context) {
    // `backend_` is moved into the first app built, so a second call finds it empty and fails.
    if (!backend_) return fail("the application was already built");
    std::unique_ptr<App> app(new App());
    app->context_ = std::move(context);
    app->args_ = args_;
    app->backend_ = std::move(backend_);
    app->setup_ = std::move(setup_);
    app->invoke_ = std::move(invoke_);
    app->page_load_ = std::move(page_load_);
    app->window_event_ = std::move(window_event_);
    app->shortcut_handler_ = std::move(shortcut_handler_);
    app->second_instance_ = std::move(second_instance_);
    // Pending states are added before paths, autostart or single-instance setup run.
    for (auto& add : pending_states_) add(*app);

    auto paths = app->paths();
    app->autostart_ =
        std::make_unique<XdgAutostart>(paths.autostart, app->context_.config.identifier,
                                       app->context_.config.product_name, paths.executable, autostart_args_);
    if (app->second_instance_) {
        std::error_code ignored;
        // A failing current_path is ignored, so a second instance may forward an empty working
        // folder.
        LaunchMessage message{args_, std::filesystem::current_path(ignored).string()};
        App* target = app.get();
        // Our own folder in the user's runtime folder; without a usable one, one in the
        // user's own cache folder, which no other user can make first.
        std::vector<std::filesystem::path> folders;
        if (!paths.runtime.empty()) folders.push_back(paths.runtime / app->context_.config.identifier);
        std::filesystem::create_directories(paths.cache, ignored);
        folders.push_back(paths.cache / "runtime");
        // A launch message from another process is posted to the app rather than handled on the
        // listener's thread. The handler is checked again when the posted task runs.
        auto acquired = SingleInstance::acquire(folders, message, [target](LaunchMessage launch) {
            target->post([target, launch = std::move(launch)]() mutable {
                if (target->second_instance_)
                    target->second_instance_(*target, std::move(launch.args), std::move(launch.cwd));
            });
        });
        if (!acquired) return fail("single instance: " + acquired.error());
        // Another instance already holds the lock, so this process exits with status 0 and the
        // build reports the handover as a failure.
        if (acquired->role == SingleInstance::Role::forwarded) {
            app->backend_->exit_process(0);
            return fail("handed over to the running instance");
        }
        app->single_instance_ = std::move(acquired->primary);
    }
    app->backend_->set_assets(app->context_.assets);
    if (app->context_.default_window_icon) app->backend_->set_default_icon(*app->context_.default_window_icon);
    // Attached last, so backend callbacks only ever reach an app whose hooks, states and
    // single-instance lock are all in place.
    app->backend_->attach(app.get());
    return app;
}

} // namespace platform
