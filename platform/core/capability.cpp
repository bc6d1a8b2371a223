/*
 * Decides whether a capability covers a window label and a command. A pattern ending in "*"
 * matches labels beginning with the rest, any other pattern must match exactly, and the command
 * must appear verbatim in the list.
 */
#include <algorithm>

#include <platform/context.hpp>

namespace platform {

static bool label_matches(std::string_view pattern, std::string_view label) {
    if (!pattern.empty() && pattern.back() == '*') {
        pattern.remove_suffix(1);
        // So "app-*" matches "app-" and "app-main", and a lone "*" matches every label.
        return label.substr(0, pattern.size()) == pattern;
    }
    return pattern == label;
}

bool Capability::applies_to(std::string_view label) const {
    return std::any_of(windows.begin(), windows.end(),
                       [&](const std::string& pattern) { return label_matches(pattern, label); });
}

bool Capability::allows(std::string_view label, std::string_view command) const {
    return applies_to(label) && std::find(commands.begin(), commands.end(), command) != commands.end();
}

} // namespace platform
