// The scan-code table, registration with the global-shortcut service, the four commands of
// the page's shortcut settings and the hotkey handler.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include <platform/args.hpp>
#include <platform/files.hpp>

#include "quick_nalvo/quick_nalvo.hpp"

#include "shortcut/shortcut.hpp"
#include "tray/tray.hpp"

// The page commands' argument decoder.
namespace args = platform::args;

namespace nalvo {

namespace {

// Prefix for both a parse failure and a registration failure of the accelerator text.
constexpr const char* kRegistrationFailed = "registration failed (another app may own this combo): ";

// tokens[i] names code first + i. Entries past a row's listed names are null, and lookups skip
// them.
struct ScanRange {
    std::uint16_t first;
    const char* tokens[10];
};

// Consecutive codes share one row.
constexpr ScanRange kScanCodes[] = {
    {0x01, {"Escape"}},
    {0x02, {"1", "2", "3", "4", "5", "6", "7", "8", "9", "0"}},
    {0x0C, {"-", "=", "Backspace", "Tab"}},
    {0x10, {"Q", "W", "E", "R", "T", "Y", "U", "I", "O", "P"}},
    {0x1A, {"[", "]", "Enter"}},
    {0x1E, {"A", "S", "D", "F", "G", "H", "J", "K", "L"}},
    {0x27, {";", "'", "`"}},
    {0x2B, {"\\", "Z", "X", "C", "V", "B", "N", "M", ",", "."}},
    {0x35, {"/"}},
    {0x39, {"Space"}},
    {0x3B, {"F1", "F2", "F3", "F4", "F5", "F6", "F7", "F8", "F9", "F10"}},
    {0x57, {"F11", "F12"}},
    {0xE048, {"ArrowUp"}},
    {0xE04B, {"ArrowLeft"}},
    {0xE04D, {"ArrowRight"}},
    {0xE050, {"ArrowDown"}},
};

// The new text goes to a temporary path next to the settings file before replacing it.
platform::Status save_shortcut_config(platform::App& app, const ShortcutConfig& config) {
    auto path = NALVO_TRY(shortcut_config_path(app));
    // A failed rename leaves the temporary file; the settings file stays whole either way.
    return platform::replace_file(path, shortcut_config_file_text(config), {.temp = shortcut_config_temp_path(path)});
}

// Returns a copy taken under the lock. A missing state is reported with the poisoned-lock text.
platform::Result<ShortcutConfig> current_config(platform::App& app) {
    auto state = app.state<ShortcutState>();
    if (!state) return platform::fail(platform::kPoisonedLock);
    return *NALVO_TRY(state->config.lock());
}

} // namespace

// Rows are tried in order, and the first with a non-null token wins. Example: 0x10 lands on the
// 0x0C row at index 4, which is null, and then on the 0x10 row at index 0, giving "Q".
std::optional<std::string_view> scan_code_key(std::uint16_t keycode) {
    for (const auto& row : kScanCodes) {
        if (keycode < row.first) continue;
        std::size_t index = keycode - row.first;
        if (index < std::size(row.tokens) && row.tokens[index]) return row.tokens[index];
    }
    return std::nullopt;
}

// Modifiers always appear in the order Ctrl, Alt, Shift, Super. Example: ctrlKey and shiftKey with
// keycode 0x2E, index 3 of the 0x2B row, give "Ctrl+Shift+C".
platform::Result<std::string> accelerator_text(const ShortcutConfig& config) {
    auto key = scan_code_key(config.keycode);
    if (!key) return platform::fail("key code " + std::to_string(config.keycode) + " has no known accelerator mapping");
    std::string text;
    if (config.ctrlKey) text += "Ctrl+";
    if (config.altKey) text += "Alt+";
    if (config.shiftKey) text += "Shift+";
    if (config.metaKey) text += "Super+";
    return text + std::string(*key);
}

platform::Status register_shortcut(platform::App& app, const ShortcutConfig& config) {
    auto text = NALVO_TRY(accelerator_text(config));
    auto& service = app.global_shortcut();
    // Every registration is cleared first, so at most this one shortcut stays registered. A later
    // parse or registration failure leaves none, and set_shortcut_command then registers the
    // previous configuration again.
    NALVO_TRY(service.unregister_all());
    auto shortcut = platform::parse_accelerator(text);
    if (!shortcut) return platform::fail(kRegistrationFailed + shortcut.error());
    if (auto registered = service.register_shortcut(*shortcut); !registered)
        return platform::fail(kRegistrationFailed + registered.error());
    return platform::ok();
}

void handle_global_shortcut(platform::App& app, const platform::Shortcut&, platform::ShortcutState state) {
    // Only the release acts, so one press and release toggles once.
    if (state != platform::ShortcutState::released) return;
    auto shortcuts = app.state<ShortcutState>();
    if (!shortcuts) return;
    bool recording = false;
    {
        auto flag = shortcuts->recording.lock();
        if (!flag) return;
        recording = **flag;
    }
    // Every shortcut of the application is the quick-capture shortcut.
    if (!recording) toggle_quick_nalvo(app);
}

// Registers the new combination and then saves it. If either step fails, the previous combination
// is registered again and the page gets ok false with a reason, while the stored configuration
// stays unchanged. On success, the tray label is refreshed, with a failure only logged, and then
// the new configuration is stored.
void set_shortcut_command(platform::App& app, platform::CommandRequest& request) {
    auto value = args::any(request, "config");
    if (!value) return request.responder.reject(value.error());
    auto next = decode_shortcut_config(*value);
    if (!next)
        return request.responder.reject("invalid args `config` for command `" + request.name + "`: " + next.error());
    auto state = app.state<ShortcutState>();
    if (!state) return request.responder.reject(platform::kPoisonedLock);
    // Held for the whole change, so two saves cannot interleave their registrations.
    auto config = state->config.lock();
    if (!config) return request.responder.reject(config.error());

    auto changed = register_shortcut(app, *next);
    if (changed) changed = save_shortcut_config(app, *next);
    if (!changed) {
        std::string reason = changed.error();
        if (auto restored = register_shortcut(app, **config))
            reason += ". Previous shortcut restored; record a different combo.";
        else reason += ". Could not restore the previous shortcut: " + restored.error();
        // The lock is released before responding, on both paths.
        config.reset();
        return request.responder.resolve(platform::Json{{"ok", false}, {"reason", reason}});
    }
    if (auto item = app.state<QuickCaptureMenuItem>()) {
        if (auto relabeled = item->set_text(app, quick_capture_label(next->displayName)); !relabeled)
            std::fprintf(stderr, "[nalvo3-desktop] could not refresh shortcut menu label: %s\n",
                         relabeled.error().c_str());
    }
    **config = *next;
    config.reset();
    request.responder.resolve(platform::Json{{"ok", true}, {"reason", nullptr}});
}

void get_shortcut_config_command(platform::App& app, platform::CommandRequest& request) {
    auto config = current_config(app);
    if (!config) return request.responder.reject(config.error());
    request.responder.resolve(shortcut_config_json(*config));
}

// The recording flag makes handle_global_shortcut ignore hotkeys, even if one is registered again
// before recording ends.
void begin_shortcut_recording_command(platform::App& app, platform::CommandRequest& request) {
    if (auto state = app.state<ShortcutState>()) {
        if (auto flag = state->recording.lock()) **flag = true;
    }
    // While the page records, no combination of the shell may fire.
    (void)app.global_shortcut().unregister_all();
    request.responder.resolve(nullptr);
}

void end_shortcut_recording_command(platform::App& app, platform::CommandRequest& request) {
    if (auto state = app.state<ShortcutState>()) {
        if (auto flag = state->recording.lock()) **flag = false;
    }
    // Registers the stored configuration again. A failure is not reported to the page.
    if (auto config = current_config(app)) (void)register_shortcut(app, *config);
    request.responder.resolve(nullptr);
}

} // namespace nalvo
