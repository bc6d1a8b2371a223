#pragma once
// The assembled shell, started, with the quick-capture state and the page's view at hand.
#include <optional>
#include <string>
#include <vector>

#include "quick_nalvo/review_state.hpp"
#include "support/shell_fixture.hpp"

namespace nalvo::testing {

class QuickShell : public ShellFixture {
public:
    explicit QuickShell(std::vector<std::string> args = {"nalvo", "--minimized"});

    ReviewEntry entry(const std::string& label);
    bool has_entry(const std::string& label);
    // The page of the window reports ready; fails the test when the command fails.
    void ready(const std::string& label, bool has_session, std::optional<bool> has_draft = std::nullopt);
    // Events of that name that reached windows since the start of the test, as "label<-payload".
    std::vector<std::string> events(const std::string& name);
    // "show", "hide", ... of one window since the log was last taken.
    std::vector<std::string> window_ops(const std::string& label);
    platform::headless::HeadlessWindow::State window_state(const std::string& label);
};

} // namespace nalvo::testing
