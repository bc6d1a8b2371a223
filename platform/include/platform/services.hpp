#pragma once
// Desktop services the shell uses. Each has a headless implementation for tests and a real
// one on the Linux desktop.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <platform/context.hpp>
#include <platform/result.hpp>

namespace platform {

struct Shortcut {
    bool ctrl = false;
    bool alt = false;
    bool shift = false;
    bool super = false;
    std::string key;  // token such as "Space", "A", "F1", "ArrowUp"
    bool operator==(const Shortcut&) const = default;
    std::string to_string() const;  // "Ctrl+Shift+ArrowUp"
};

// Parses an accelerator text such as "Ctrl+Space".
Result<Shortcut> parse_accelerator(std::string_view text);

enum class ShortcutState { pressed, released };

class GlobalShortcutService {
public:
    virtual ~GlobalShortcutService() = default;
    virtual Status unregister_all() = 0;
    // Registers system-wide; performed on the event-loop thread (waits for the hand-over
    // when called elsewhere).
    virtual Status register_shortcut(const Shortcut& shortcut) = 0;
    virtual Status unregister(const Shortcut& shortcut) = 0;
    virtual bool is_registered(const Shortcut& shortcut) const = 0;
};

struct TrayMenuItem {
    std::string id;  // empty for a separator
    std::string label;
    bool separator = false;
};

struct TrayIconEvent {
    enum class Kind { click, double_click, enter, move, leave };
    enum class Button { left, right, middle };
    enum class ButtonState { up, down };
    Kind kind = Kind::click;
    Button button = Button::left;
    ButtonState state = ButtonState::up;
};

struct TraySpec {
    std::string id;
    std::string tooltip;
    std::vector<TrayMenuItem> menu;
    std::optional<RgbaImage> icon;
    std::function<void(const std::string& item_id)> on_menu;
    std::function<void(const TrayIconEvent&)> on_icon;
};

class TrayService {
public:
    virtual ~TrayService() = default;
    virtual Status create(TraySpec tray_spec) = 0;
    virtual Status set_item_label(const std::string& item_id, const std::string& label) = 0;
};

class OpenerService {
public:
    virtual ~OpenerService() = default;
    virtual Status open_url(const std::string& url) = 0;
    virtual Status open_path(const std::string& path) = 0;
    // Shows the items selected in their folders in the file manager. Each path is made
    // absolute (against the current folder) and must exist; the first that fails ends the call.
    virtual Status reveal(const std::vector<std::string>& paths) = 0;
};

// The reveal paths made absolute, or "path doesn't exist" for the first one that is missing.
Result<std::vector<std::filesystem::path>> resolve_reveal_paths(const std::vector<std::string>& paths);

class ClipboardService {
public:
    virtual ~ClipboardService() = default;
    virtual Result<std::string> read_text() = 0;
    virtual Status write_text(const std::string& text) = 0;
    virtual Result<RgbaImage> read_image() = 0;
};

class AutostartService {
public:
    virtual ~AutostartService() = default;
    virtual Status enable() = 0;
    virtual Status disable() = 0;
    virtual Result<bool> is_enabled() = 0;
};

} // namespace platform
