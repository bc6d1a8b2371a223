/*
 * Converts between a Shortcut's modifier flags and key and the "Ctrl+Alt+Shift+Super+Key" text
 * form. parse_accelerator splits the text on '+', reads every part but the last as a modifier and
 * the last as the key. The key must be one of the listed named keys or a single ASCII letter or
 * digit. to_string writes the flags back in a fixed order.
 */
#include <array>
#include <cctype>

#include <platform/services.hpp>

namespace platform {

std::string Shortcut::to_string() const {
    std::string text;
    auto add = [&](std::string_view part) {
        if (!text.empty()) text += '+';
        text += part;
    };
    // The order here is fixed whatever order the text had, so "Shift+Ctrl+A" prints as
    // "Ctrl+Shift+A".
    if (ctrl) add("Ctrl");
    if (alt) add("Alt");
    if (shift) add("Shift");
    if (super) add("Super");
    add(key);
    return text;
}

static bool is_known_key(std::string_view key) {
    static const std::array<std::string_view, 34> named = {
        "Escape", "Backspace", "Tab", "Enter", "Space", "ArrowUp", "ArrowDown", "ArrowLeft", "ArrowRight",
        "F1",     "F2",        "F3",  "F4",    "F5",    "F6",      "F7",        "F8",        "F9",
        "F10",    "F11",       "F12", "-",     "=",     "[",       "]",         ";",         "'",
        "`",      "\\",        ",",   ".",     "/",     "Home",    "End"};
    for (auto name : named)
        if (key == name) return true;
    // Letters pass in either case, so "a" and "A" are both accepted and stored as written.
    return key.size() == 1 && std::isalnum(static_cast<unsigned char>(key[0]));
}

Result<Shortcut> parse_accelerator(std::string_view text) {
    Shortcut shortcut;
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    // "+" is a separator except as the last token on its own, which no key here uses.
    for (std::size_t i = 0; i <= text.size(); ++i) {
        if (i == text.size() || text[i] == '+') {
            parts.push_back(text.substr(start, i - start));
            start = i + 1;
        }
    }
    // The loop always pushes a part at the end of the text, so an empty or trailing-'+' text such
    // as "Ctrl+" ends in an empty part and is refused here.
    if (parts.empty() || parts.back().empty())
        return fail("Couldn't recognize \"" + std::string(text) + "\" as a valid key");
    for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
        auto part = parts[i];
        // The aliases "Control" and "Meta" set the same flags, so to_string gives back "Ctrl" and
        // "Super". A repeated modifier just sets its flag again.
        if (part == "Ctrl" || part == "Control") shortcut.ctrl = true;
        else if (part == "Alt") shortcut.alt = true;
        else if (part == "Shift") shortcut.shift = true;
        else if (part == "Super" || part == "Meta") shortcut.super = true;
        else return fail("Couldn't recognize \"" + std::string(part) + "\" as a valid modifier");
    }
    if (!is_known_key(parts.back()))
        return fail("Couldn't recognize \"" + std::string(parts.back()) + "\" as a valid key");
    shortcut.key = std::string(parts.back());
    return shortcut;
}

} // namespace platform
