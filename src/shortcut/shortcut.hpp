#pragma once
// The quick-capture shortcut: its record, state and settings file.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <platform/app.hpp>
#include <platform/json.hpp>
#include <platform/mutex.hpp>
#include <platform/result.hpp>

namespace nalvo {

struct ShortcutConfig {
    std::uint16_t keycode = 57;  // PC scan code (set 1); extended keys are 0xE0xx
    bool ctrlKey = true;
    bool shiftKey = false;
    bool altKey = false;
    bool metaKey = false;
    std::string displayName = "Ctrl + Space";
    bool operator==(const ShortcutConfig&) const = default;
};

ShortcutConfig default_shortcut_config();

struct ShortcutState {
    platform::Mutex<ShortcutConfig> config{default_shortcut_config()};
    platform::Mutex<bool> recording{false};
};

// Object form (any order, exact keys, all six required, others skipped, a repeated key
// refused) or array form (exactly six elements in field order).
platform::Result<ShortcutConfig> decode_shortcut_config(const platform::Json& value);
platform::Json shortcut_config_json(const ShortcutConfig& config);
// The settings file's text: two-space indentation, no trailing line break.
std::string shortcut_config_file_text(const ShortcutConfig& config);
// The file's bytes -> a config; any failure (not UTF-8, not one valid value, trailing text).
platform::Result<ShortcutConfig> parse_shortcut_config_file(std::string_view bytes);

// The settings file's path; creates the folder when missing.
platform::Result<std::filesystem::path> shortcut_config_path(platform::App& app);
std::filesystem::path shortcut_config_temp_path(const std::filesystem::path& path);
// The configuration in the settings file, or the default when it cannot be used.
ShortcutConfig load_shortcut_config(platform::App& app);

// The key token of a PC scan code (set 1); none for a code without a key.
std::optional<std::string_view> scan_code_key(std::uint16_t keycode);
// "Ctrl", "Alt", "Shift", "Super" as set, then the key token, joined by "+".
platform::Result<std::string> accelerator_text(const ShortcutConfig& config);
// Replaces every registration of the application with this one.
platform::Status register_shortcut(platform::App& app, const ShortcutConfig& config);

// The global-shortcut service's handler: a release toggles the quick-capture window unless
// the page is recording a new combination.
void handle_global_shortcut(platform::App& app, const platform::Shortcut& shortcut, platform::ShortcutState state);

void set_shortcut_command(platform::App& app, platform::CommandRequest& request);
void get_shortcut_config_command(platform::App& app, platform::CommandRequest& request);
void begin_shortcut_recording_command(platform::App& app, platform::CommandRequest& request);
void end_shortcut_recording_command(platform::App& app, platform::CommandRequest& request);

} // namespace nalvo
