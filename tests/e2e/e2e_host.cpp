// A small program on the real desktop for the e2e tests: App with the linux backend, test
// pages served from a folder (and files made up as they are read, below /generated/), and
// test-only commands. It talks to the test through lines
// on stdout ("READY", "REPORT {...}", "WINDOW_EVENT main focused 1", ...).
//
// The shell's loopback sign-in server answers "start_auth_server".
//
//   e2e_host --id <identifier> --pages <folder> --source <checkout>
//            [--window label:url:visible|hidden[:title]]... [--token <fixed token>]
//            [--shortcut <accelerator>] [--tray]
#include <charconv>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <thread>

#include <mutex>
#include <sstream>
#include <unistd.h>

#include <glib.h>

#include <platform/app.hpp>
#include <platform/linux/desktop.hpp>
#include <platform/utf8.hpp>
#include <platform/winrt_toast.hpp>

#include "auth_server/auth_server.hpp"
#include "text_file.hpp"

namespace {

// Guards stdout, because lines come from the loop thread, from blocking-pool tasks that show
// toasts and from toast activation callbacks, and two lines must never interleave.
std::mutex out_mutex;

// Writes one whole line and flushes it under the lock, so a test reading the pipe sees each line
// at once instead of when a buffer fills.
void say(const std::string& line) {
    std::lock_guard lock(out_mutex);
    std::fprintf(stdout, "%s\n", line.c_str());
    std::fflush(stdout);
}

// The bytes of the files below /generated/: byte i of every such file.
std::uint8_t generated_byte(std::uint64_t i) { return static_cast<std::uint8_t>((i * 131 + (i >> 12)) & 0xff); }

// A file the host makes up as it is read, kept in 64 KiB parts: /generated/<bytes>.bin, or
// /generated/stalled.bin (1 MiB), whose reads wait until the page runs "e2e_release_stall".
class GeneratedReader final : public platform::AssetReader {
public:
    // key is the request path, size the file's length in bytes, and stalls marks the 1 MiB file
    // whose reads wait for the release command.
    GeneratedReader(std::string key, std::uint64_t size, bool stalls)
        : key_(std::move(key)), size_(size), stalls_(stalls) {}
    const std::string& key() const override { return key_; }
    std::uint64_t size() const override { return size_; }
    // Parts are aligned to 64 KiB and the last one is cut at the file's size: offset 70000 lies in
    // part 1, whose end is 2 * 65536 = 131072, or 100000 if the file has only 100000 bytes.
    std::uint64_t part_end(std::uint64_t offset) const override {
        return std::min(size_, (offset / 65536 + 1) * 65536);
    }
    // Each byte comes from its absolute offset, so any split of reads yields the same file. A read
    // at or past the end returns 0, and a short tail is clipped: size 100, offset 90 and a 64-byte
    // buffer give 10 bytes.
    std::optional<std::size_t> read(std::uint64_t offset, std::span<std::uint8_t> out) override {
        if (stalls_) {
            std::unique_lock lock(stall_mutex);
            stall_released.wait(lock, [] { return stall_open; });
        }
        if (offset >= size_) return 0;
        auto count = static_cast<std::size_t>(std::min<std::uint64_t>(out.size(), size_ - offset));
        for (std::size_t i = 0; i < count; ++i) out[i] = generated_byte(offset + i);
        return count;
    }

    // Shared by every stalling reader. Once the release command sets stall_open it stays true for
    // the rest of the process, so stalled files opened later no longer wait.
    static inline std::mutex stall_mutex;
    static inline std::condition_variable stall_released;
    static inline bool stall_open = false;

private:
    std::string key_;
    std::uint64_t size_;
    bool stalls_;
};

// Files below a folder; unknown paths get index.html, as the shell's own assets do.
class FolderAssets final : public platform::AssetSource {
public:
    explicit FolderAssets(std::filesystem::path root) : root_(std::move(root)) {}
    // Only paths of the form /generated/<name>.bin are made up here; every other path goes to the
    // base class. The name between prefix and suffix picks the file: "stalled" gives the 1 MiB
    // stalling file, and a plain decimal gives a file of that many bytes, as /generated/1000.bin
    // gives 1000 bytes.
    std::unique_ptr<platform::AssetReader> open(std::string_view request_path) const override {
        constexpr std::string_view kGenerated = "/generated/";
        if (!request_path.starts_with(kGenerated) || !request_path.ends_with(".bin"))
            return platform::AssetSource::open(request_path);
        auto name = request_path.substr(kGenerated.size(), request_path.size() - kGenerated.size() - 4);
        if (name == "stalled") return std::make_unique<GeneratedReader>(std::string(request_path), 1 << 20, true);
        std::uint64_t size = 0;
        auto [end, error] = std::from_chars(name.data(), name.data() + name.size(), size);
        // The whole name must be a number: "12x", an empty name or an out-of-range value yield no
        // reader at all, and so no index.html fallback either.
        if (error != std::errc() || end != name.data() + name.size()) return nullptr;
        return std::make_unique<GeneratedReader>(std::string(request_path), size, false);
    }
    // Leading slashes are dropped and an empty path becomes index.html; the path is tried first,
    // then index.html. The asset's key is the file actually found, so "/missing.html" comes back
    // as "/index.html" with that file's text.
    std::optional<platform::Asset> resolve(std::string_view request_path) const override {
        std::string path(request_path);
        // Refusing any ".." keeps every lookup inside the pages folder.
        if (path.find("..") != std::string::npos) return std::nullopt;
        while (!path.empty() && path.front() == '/') path.erase(0, 1);
        if (path.empty()) path = "index.html";
        for (const auto& candidate : {path, std::string("index.html")}) {
            auto file = root_ / candidate;
            if (std::filesystem::is_regular_file(file)) {
                auto text = e2e::read_text_file(file);
                return platform::Asset{"/" + candidate, {text.begin(), text.end()}};
            }
        }
        return std::nullopt;
    }

private:
    std::filesystem::path root_;
};

// Defaults for anything the command line leaves out; windows collects one entry per --window
// argument.
struct Options {
    std::string id = "org.nalvo.e2e";
    std::filesystem::path pages;
    std::filesystem::path source;
    std::vector<platform::WindowConfig> windows;
    std::string token;
    std::string shortcut;
    bool tray = false;
    bool console = false;
};

// Arguments are read as key and value pairs from index 1, so each flag, --tray and --console
// included, needs a value, and those two are on only when it is "1". Unknown keys are skipped with
// their value, and a last key with no value is ignored.
Options parse(const std::vector<std::string>& args) {
    Options options;
    for (std::size_t i = 1; i + 1 < args.size(); i += 2) {
        const auto& key = args[i];
        const auto& value = args[i + 1];
        if (key == "--id") options.id = value;
        else if (key == "--pages") options.pages = value;
        else if (key == "--source") options.source = value;
        else if (key == "--token") options.token = value;
        else if (key == "--shortcut") options.shortcut = value;
        else if (key == "--tray") options.tray = value == "1";
        else if (key == "--console") options.console = value == "1";
        else if (key == "--window") {
            // The value is split on ':' into label, url, visibility and an optional title. Fewer
            // than two parts makes at() throw.
            std::vector<std::string> parts;
            std::stringstream in(value);
            for (std::string part; std::getline(in, part, ':');) parts.push_back(part);
            platform::WindowConfig window;
            window.label = parts.at(0);
            window.url = parts.at(1);
            // Anything but "visible", or no third part, leaves the window hidden.
            // "main:/index.html:visible" gives a visible window titled "E2E main".
            window.visible = parts.size() > 2 && parts[2] == "visible";
            window.title = parts.size() > 3 ? parts[3] : "E2E " + window.label;
            window.width = 640;
            window.height = 480;
            window.decorations = false;
            options.windows.push_back(window);
        }
    }
    return options;
}

// Grants the listed "plugin|command" names to the windows labelled main and other only.
platform::Capability test_capability() {
    platform::Capability capability;
    capability.identifier = "e2e";
    capability.windows = {"main", "other"};
    for (const char* command : {"event|emit",
                                "event|emit_to",
                                "event|listen",
                                "event|unlisten",
                                "app|name",
                                "app|version",
                                "window|is_visible",
                                "window|is_focused",
                                "window|show",
                                "window|set_focus",
                                "clipboard|read_text",
                                "clipboard|write_text",
                                "opener|open_url",
                                "global-shortcut|is_registered",
                                "window|available_monitors",
                                "window|primary_monitor",
                                "window|current_monitor",
                                "window|cursor_position",
                                "window|outer_position",
                                "window|inner_size",
                                "window|scale_factor"})
        capability.commands.push_back(command);
    return capability;
}

// Answers the test commands and returns true. For any other name it answers nothing and returns
// false.
bool handle(platform::App& app, platform::CommandRequest& request) {
    const std::string& name = request.name;
    // The payload is either parsed JSON or a raw body, and json is null for a raw body.
    auto* json = std::get_if<platform::Json>(&request.payload);
    if (name == "e2e_report") {
        // The page's argument, or null, is printed with the sending window's label added under
        // "window".
        platform::Json line = json ? *json : platform::Json(nullptr);
        line["window"] = request.window_label;
        say("REPORT " + platform::dump_json(line));
        request.responder.resolve(nullptr);
    } else if (name == "e2e_echo") {
        if (json) {
            request.responder.resolve(platform::Json{{"label", request.window_label}, {"args", *json}});
        } else {
            // A raw body is echoed as its bytes and its headers turned into a JSON object.
            auto& raw = std::get<platform::RawBody>(request.payload);
            platform::Json headers = platform::Json::object();
            for (const auto& [key, value] : raw.headers) headers[key] = value;
            request.responder.resolve(
                platform::Json{{"label", request.window_label}, {"bytes", raw.bytes}, {"headers", headers}});
        }
    } else if (name == "e2e_bytes") {
        platform::Bytes bytes;
        // 300 bytes run 0 to 255 and then 0 to 43, so the reply is longer than one full byte
        // cycle.
        for (int i = 0; i < 300; ++i) bytes.push_back(static_cast<std::uint8_t>(i % 256));
        request.responder.resolve_bytes(std::move(bytes));
    } else if (name == "e2e_fail") {
        request.responder.reject("e2e: the command failed on purpose");
    } else if (name == "e2e_forbidden") {
        say("FORBIDDEN_RAN " + request.window_label);
        request.responder.resolve(nullptr);
    } else if (name == "e2e_channel") {
        // The request must carry JSON with a "reply" field that names the channel. Without JSON,
        // or when the channel can't be made, the command is rejected with the error.
        auto channel = json ? app.reply_channel(request, json->value("reply", platform::Json())) : platform::fail("no");
        if (!channel) {
            request.responder.reject(channel.error());
            return true;
        }
        // json is non-null here, since a channel is only made from a JSON payload. Without a
        // "count" field no message is sent.
        int count = json->value("count", 0);
        // Sent from a pool thread, as the shell's workers do.
        auto responder = std::make_shared<platform::Responder>(std::move(request.responder));
        app.task_pool().spawn([channel = *channel, count, responder] {
            for (int i = 0; i < count; ++i) (void)channel->send(platform::Json{{"seq", i}});
            responder->resolve(count);
        });
    } else if (name == "e2e_native") {
        // One native-style request: a progress and the terminal "result" on its channel.
        auto channel = json ? app.reply_channel(request, json->value("reply", platform::Json())) : platform::fail("no");
        if (!channel) {
            request.responder.reject(channel.error());
            return true;
        }
        // The command resolves before either message is sent, so the page gets its reply and then
        // the progress and the "result" on the channel.
        request.responder.resolve(nullptr);
        (void)(*channel)->send(platform::Json{{"id", "soak"}, {"event", "progress"}, {"value", 1}});
        (void)(*channel)->send(platform::Json{{"id", "soak"}, {"event", "result"}, {"value", nullptr}});
    } else if (name == "e2e_ping") {
        request.responder.resolve("pong");
    } else if (name == "e2e_release_stall") {
        {
            // The flag is set under the same mutex the readers wait on, so a reader checking it
            // can't miss the wake-up sent below.
            std::lock_guard lock(GeneratedReader::stall_mutex);
            GeneratedReader::stall_open = true;
        }
        GeneratedReader::stall_released.notify_all();
        request.responder.resolve(nullptr);
    } else if (name == "start_auth_server") {
        nalvo::start_auth_server_command(app, request);
    } else {
        return false;
    }
    return true;
}

// Eight hex digits with a 0x prefix, so S_OK prints as 0x00000000. The 16-byte buffer holds the 11
// characters and the terminator.
std::string hresult_text(platform::winrt::HRESULT hr) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08x", static_cast<unsigned>(hr));
    return text;
}

// Escapes markup characters, as "a<b" becomes "a&lt;b", so a title or body can't break the toast
// XML. The GLib-allocated copy is freed after it has been copied.
std::string xml_text(const std::string& text) {
    char* escaped = g_markup_escape_text(text.c_str(), -1);
    std::string out = escaped;
    g_free(escaped);
    return out;
}

// A toast made the way the shell makes its own, through the Windows Runtime emulation; says
// "TOAST_SHOWN <hr>", and "TOAST_ACTIVATED <tag>" when the notification is clicked.
void show_toast(platform::App& app, const std::string& tag, const platform::Json& content) {
    namespace winrt = platform::winrt;
    // Each step that fails says TOAST_SHOWN with its HRESULT and stops. If all succeed, the line
    // carries the HRESULT of Show.
    auto document = winrt::XmlDocument::Activate();
    if (!document) return say("TOAST_SHOWN " + hresult_text(document.error()));
    std::string xml = "<toast><visual><binding template=\"ToastGeneric\"><text>" +
                      xml_text(content.value("title", "")) + "</text><text>" + xml_text(content.value("body", "")) +
                      "</text></binding></visual></toast>";
    if (auto hr = (*document)->LoadXml(xml); winrt::FAILED(hr)) return say("TOAST_SHOWN " + hresult_text(hr));
    auto toast = winrt::ToastNotification::CreateToastNotification(**document);
    if (!toast) return say("TOAST_SHOWN " + hresult_text(toast.error()));
    if (auto hr = (*toast)->put_Tag(platform::utf8::to_utf16(tag)); winrt::FAILED(hr))
        return say("TOAST_SHOWN " + hresult_text(hr));
    // The tag is captured by value, so the handler can still print it after this function has
    // returned.
    auto registered = (*toast)->add_Activated([tag](winrt::ToastNotification&) {
        say("TOAST_ACTIVATED " + tag);
        return winrt::S_OK;
    });
    if (!registered) return say("TOAST_SHOWN " + hresult_text(registered.error()));
    // The notifier is made for the app's identifier, the same one clear_toasts uses for the
    // history.
    auto notifier =
        winrt::ToastNotificationManager::CreateToastNotifierWithId(platform::utf8::to_utf16(app.config().identifier));
    if (!notifier) return say("TOAST_SHOWN " + hresult_text(notifier.error()));
    say("TOAST_SHOWN " + hresult_text((*notifier)->Show(*toast)));
}

// Clears the app's notifications from the history and says TOAST_CLEARED with the HRESULT, or with
// the error if the history can't be had.
void clear_toasts(platform::App& app) {
    auto history = platform::winrt::ToastNotificationManager::History();
    if (!history) return say("TOAST_CLEARED " + hresult_text(history.error()));
    say("TOAST_CLEARED " + hresult_text((*history)->ClearWithId(platform::utf8::to_utf16(app.config().identifier))));
}

// Window churn: review-like windows, up to eight at a time, each destroyed once its page has
// loaded, so a test can watch what a destroyed window leaves behind.
struct Churn {
    bool early = false;  // destroyed as soon as its page starts loading, not once it has loaded
    // remaining counts windows still to open and alive those open now. next numbers the next label
    // and, once all are gone, is the total reported.
    int remaining = 0;
    int alive = 0;
    int next = 0;
    std::string url;
    std::string init;
};
// A function-local static, so every churn handler works on the same counters.
Churn& churn() {
    static Churn state;
    return state;
}
// Windows whose labels start with this prefix are churn windows, and their page loads and window
// events are kept off stdout.
constexpr std::string_view kChurnPrefix = "quick-nalvo-review-churn-";
constexpr int kChurnAtOnce = 8;

// Opens windows until eight are alive or none remain, and says CHURNED with next once both counts
// are zero. next is never reset: CHURN 20 ends with CHURNED 20, and a later CHURN 5 ends with
// CHURNED 25.
void churn_fill(platform::App& app) {
    auto& state = churn();
    if (state.remaining == 0 && state.alive == 0) return say("CHURNED " + std::to_string(state.next));
    while (state.remaining > 0 && state.alive < kChurnAtOnce) {
        --state.remaining;
        platform::WindowConfig config;
        config.label = std::string(kChurnPrefix) + std::to_string(state.next++);
        config.url = state.url;
        config.title = "E2E review";
        config.width = 676;
        config.height = 700;
        config.visible = true;
        config.decorations = false;
        config.transparent = true;
        config.skip_taskbar = true;
        config.always_on_top = true;
        // A failed creation reports CHURN_FAILED and ends this fill without counting the window as
        // alive.
        if (auto created = app.create_window(config, state.init); !created)
            return say("CHURN_FAILED " + created.error());
        ++state.alive;
    }
}

void churn_page_loaded(platform::App& app, const platform::WindowPtr& window, const platform::PageLoadEvent& event) {
    // CHURN_EARLY destroys a window at the page's start stage, CHURN at its finish stage.
    auto stage = churn().early ? platform::PageLoadStage::started : platform::PageLoadStage::finished;
    if (event.stage != stage || !window->label().starts_with(kChurnPrefix)) return;
    // The destroy is posted to the loop, not run inside the page-load callback.
    app.post([window] { (void)window->destroy(); });
}

// Each destroyed churn window frees a slot. The posted task lowers the count and refills, and
// refilling says CHURNED when the last window is gone.
void churn_window_destroyed(platform::App& app, const platform::WindowPtr& window) {
    if (!window->label().starts_with(kChurnPrefix)) return;
    app.post([&app] {
        --churn().alive;
        churn_fill(app);
    });
}

// Lines from the test on stdin, acted on the loop thread:
//   EMIT <event> <json> | EMIT_TO <label> <event> <json> | STATE <label> | CLOSE <label>
//   TOAST <tag> <json of title and body> | TOAST_CLEAR | RESTART (the update restart) | QUIT
//   CHURN <count> <url> (opens and destroys that many review-like windows, eight at a time, then says CHURNED)
//   CHURN_EARLY <count> <url> (the same, each destroyed as soon as its page starts loading)
// The toast verbs wait on the session bus, so they run on the blocking pool, as the shell's do.
void serve_stdin(platform::App* app) {
    // A detached thread blocks on stdin and posts a copy of each line to the loop. When stdin
    // closes, the thread ends and the host goes on running.
    std::thread([app] {
        std::string line;
        while (std::getline(std::cin, line)) {
            app->post([app, line] {
                std::istringstream in(line);
                // The verb and first word are read, plus a second word for EMIT_TO, and the rest
                // of the line is the JSON. "EMIT_TO main ping {}" gives label main, event ping and
                // payload {}.
                std::string verb, first, second;
                in >> verb >> first;
                if (verb == "EMIT_TO") in >> second;
                std::string rest;
                std::getline(in, rest);
                // A missing payload parses as null. Unparsable JSON leaves payload empty, and the
                // emit verbs then send null.
                auto payload = platform::parse_json_strict(rest.empty() ? "null" : rest);
                if (verb == "RESTART") {
                    app->restart();
                } else if (verb == "QUIT") {
                    app->exit(0);
                } else if (verb == "EMIT") {
                    (void)app->emit(first, payload.value_or(nullptr));
                } else if (verb == "EMIT_TO") {
                    (void)app->emit_to(first, second, payload.value_or(nullptr));
                } else if (verb == "TOAST") {
                    auto content = payload.value_or(platform::Json::object());
                    // Runs on the blocking pool with copies of the tag and content, since the
                    // toast calls wait on the bus.
                    app->blocking_pool().spawn([app, tag = first, content] { show_toast(*app, tag, content); });
                } else if (verb == "TOAST_CLEAR") {
                    app->blocking_pool().spawn([app] { clear_toasts(*app); });
                } else if (verb == "CHURN" || verb == "CHURN_EARLY") {
                    churn().early = verb == "CHURN_EARLY";
                    churn().remaining = std::stoi(first);
                    churn().url = rest.empty() ? "/events.html" : rest.substr(rest.find_first_not_of(' '));
                    // With a count of 0 and no churn window alive, this says CHURNED at once.
                    churn_fill(*app);
                } else if (verb == "STATE" || verb == "CLOSE") {
                    auto window = app->get_window(first);
                    // An unknown label gives "STATE <label> missing" for CLOSE as well as STATE.
                    if (!window) return say("STATE " + first + " missing");
                    if (verb == "CLOSE") return (void)window->close();
                    // A failed query prints as 0, the same as a false answer.
                    auto visible = window->is_visible(), focused = window->is_focused();
                    say("STATE " + first + " visible=" + (visible && *visible ? "1" : "0") +
                        " focused=" + (focused && *focused ? "1" : "0"));
                }
            });
        }
    }).detach();
}

} // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv, argv + argc);
    auto options = parse(args);
    platform::linux_desktop::DesktopOptions desktop;
    // The fixed token and the console switch go to the Linux backend, and an empty token is passed
    // on as it is.
    desktop.fixed_ipc_token = options.token;
    desktop.console_to_stdout = options.console;
    platform::AppBuilder builder(platform::linux_desktop::create_backend(args, desktop), args);
    builder
        .single_instance([](platform::App& app, std::vector<std::string> launch, std::string) {
            // Prints how many arguments the second launch had, then shows, unminimises and focuses
            // the main window if there is one.
            say("SECOND_INSTANCE " + std::to_string(launch.size()));
            if (auto main = app.get_window("main")) {
                (void)main->show();
                (void)main->unminimize();
                (void)main->set_focus();
            }
        })
        .clipboard()
        .opener()
        .global_shortcut([](platform::App&, const platform::Shortcut& shortcut, platform::ShortcutState state) {
            say("SHORTCUT " + shortcut.to_string() +
                (state == platform::ShortcutState::pressed ? " pressed" : " released"));
        })
        .on_page_load([](platform::App& app, const platform::WindowPtr& window, const platform::PageLoadEvent& event) {
            // The churn handler sees every load first, and loads of churn windows are then kept
            // off stdout.
            churn_page_loaded(app, window, event);
            if (window->label().starts_with(kChurnPrefix)) return;
            say("PAGE_LOAD " + window->label() +
                (event.stage == platform::PageLoadStage::started ? " started " : " finished ") + event.url);
        })
        .manage(std::make_shared<nalvo::AuthServerState>())
        .invoke_handler(handle)
        .on_window_event([](platform::App& app, const platform::WindowPtr& window, platform::WindowEvent& event) {
            using Kind = platform::WindowEvent::Kind;
            // Close requests and destroys are named, and any other kind is printed as a focus
            // change with its state.
            std::string kind = event.kind() == Kind::close_requested ? "close_requested"
                               : event.kind() == Kind::destroyed
                                   ? "destroyed"
                                   : std::string("focused ") + (event.focused() ? "1" : "0");
            // Destroys reach the churn counters before the label filter, which would hide them.
            if (event.kind() == Kind::destroyed) churn_window_destroyed(app, window);
            if (window->label().starts_with(kChurnPrefix)) return;
            say("WINDOW_EVENT " + window->label() + " " + kind);
            // As in the shell: closing the main window only hides it.
            if (event.kind() == Kind::close_requested && window->label() == "main") {
                // The close is cancelled and the window hidden, so main stays available for later
                // show and focus.
                event.prevent_close();
                (void)window->hide();
            }
        })
        .setup([options](platform::App& app) -> platform::Status {
            // Every window gets the same init script: the platform and channel globals, then
            // shell.js from the checkout.
            std::string init =
                "window.__NALVO_DESKTOP_PLATFORM__ = \"linux\";\n"
                "window.__NALVO_DISTRIBUTION_CHANNEL__ = \"direct\";\n" +
                e2e::read_text_file(options.source / "src/scripts/shell.js");
            // Windows from the config are created in order, and the first failure ends setup with
            // its error.
            for (const auto& config : app.config().windows) NALVO_TRY(app.create_window(config, init));
            // Kept so churn windows run the same init script as the configured ones.
            churn().init = init;
            if (!options.shortcut.empty()) {
                // An accelerator that can't be parsed fails setup. A failed registration is only
                // reported in SHORTCUT_REGISTERED.
                auto shortcut = NALVO_TRY(platform::parse_accelerator(options.shortcut));
                auto registered = app.global_shortcut().register_shortcut(shortcut);
                say(std::string("SHORTCUT_REGISTERED ") + (registered ? "ok" : registered.error()));
            }
            if (options.tray) {
                platform::TraySpec tray_spec;
                tray_spec.id = "e2e";
                tray_spec.tooltip = "E2E tray";
                tray_spec.menu = {{"show", "Show_Main", false}, {"", "", true}, {"quit", "Quit", false}};
                tray_spec.on_menu = [&app](const std::string& id) { say("TRAY_MENU " + id); };
                // Any icon event is printed, as click or other, and then shows and focuses the
                // main window.
                tray_spec.on_icon = [&app](const platform::TrayIconEvent& event) {
                    say(std::string("TRAY_ICON ") +
                        (event.kind == platform::TrayIconEvent::Kind::click ? "click" : "other"));
                    if (auto main = app.get_window("main")) {
                        (void)main->show();
                        (void)main->set_focus();
                    }
                };
                NALVO_TRY(app.tray().create(std::move(tray_spec)));
            }
            return platform::ok();
        });

    // The config's windows come from --window, the assets from the pages folder, and the page API
    // scripts from the checkout.
    platform::Context context;
    context.config.product_name = "Nalvo E2E";
    context.config.version = "0.0.1";
    context.config.identifier = options.id;
    context.config.windows = options.windows;
    context.capability = test_capability();
    context.assets = std::make_shared<FolderAssets>(options.pages);
    context.page_api_scripts = {e2e::read_text_file(options.source / "platform/page/page-api.js"),
                                e2e::read_text_file(options.source / "platform/page/opener-links.js")};
    auto app = builder.build(std::move(context));
    if (!app) {
        say("BUILD_FAILED " + app.error());
        // A launch handed over to a running instance exits with 0. Any other build error exits
        // with 1.
        return app.error() == "handed over to the running instance" ? 0 : 1;
    }
    // The stdin reader starts before run, and its lines are posted to the loop.
    serve_stdin(app->get());
    (*app)->run([](platform::App&, platform::RunEvent& event) {
        // READY carries the process id once the loop is running.
        if (event.kind == platform::RunEvent::Kind::ready) say("READY " + std::to_string(getpid()));
        // An exit request without a code is printed as 0.
        if (event.kind == platform::RunEvent::Kind::exit_requested)
            say("EXIT_REQUESTED " + std::to_string(event.exit->code().value_or(0)));
    });
}
