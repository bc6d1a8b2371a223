/*
 * Implements the QuickShell harness over the shared shell fixture. It resets process-wide native
 * and clipboard state, starts the shell, and then offers read-only views of the review entries,
 * delivered events, window operation log and headless window state.
 */
#include "quick/quick_fixture.hpp"

#include <gtest/gtest.h>

#include <platform/win32_clipboard.hpp>

#include "native_bridge/testing.hpp"

namespace nalvo::testing {

QuickShell::QuickShell(std::vector<std::string> args) : ShellFixture(std::move(args)) {
    // Both resets run before start(), so native state and clipboard contents from an earlier test
    // do not carry over.
    reset_native_state();
    // The clipboard is one store for the whole process, as on Windows.
    platform::win32::emulation::reset();
    // A constructor cannot use gtest's ASSERT macros, so a failed start throws instead.
    if (!start()) throw std::runtime_error("setup failed");
}

ReviewEntry QuickShell::entry(const std::string& label) {
    // The entry is returned by value while the entries lock is held, so the caller gets a
    // snapshot.
    auto entries = app().state<ReviewState>()->entries.lock();
    return entry_for_read(**entries, label);
}

bool QuickShell::has_entry(const std::string& label) {
    auto entries = app().state<ReviewState>()->entries.lock();
    return (*entries)->contains(label);
}

void QuickShell::ready(const std::string& label, bool has_session, std::optional<bool> has_draft) {
    platform::Json args{{"hasSession", has_session}};
    // hasDraft is left out when not given, which tests the page's absent-key case.
    if (has_draft) args["hasDraft"] = *has_draft;
    auto answer = invoke(label, "quick_nalvo_ready", args);
    // A failed assertion here returns from this helper only, and the pump then does not run.
    ASSERT_FALSE(is_error(answer)) << error_text(answer);
    desktop().pump();
}

std::vector<std::string> QuickShell::events(const std::string& name) {
    std::vector<std::string> out;
    for (const auto& event : desktop().events())
        if (event.event == name) out.push_back(event.window_label + "<-" + platform::dump_json(event.payload));
    return out;
}

std::vector<std::string> QuickShell::window_ops(const std::string& label) {
    std::vector<std::string> out;
    // Only lines for this label are kept, and the "window:label:" prefix is stripped so
    // "window:main:hide" reads "hide".
    auto prefix = "window:" + label + ":";
    for (const auto& line : desktop().log())
        if (line.starts_with(prefix)) out.push_back(line.substr(prefix.size()));
    return out;
}

platform::headless::HeadlessWindow::State QuickShell::window_state(const std::string& label) {
    auto window = desktop().window(label);
    // A window that does not exist reads as a default State, so checks on a destroyed window see
    // the defaults.
    return window ? window->state() : platform::headless::HeadlessWindow::State{};
}

} // namespace nalvo::testing
