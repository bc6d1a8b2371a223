// The desktop table on the real desktop, run under Xvfb (see CMakeLists.txt).
#include <cstdio>
#include <cstdlib>
#include <thread>

#include <gtk/gtk.h>

#include <platform/linux/desktop.hpp>

#include <gtest/gtest.h>

#include "contract.hpp"
#include "support/shell_fixture.hpp"

namespace {

class LinuxHarness final : public contract::Harness {
public:
    std::unique_ptr<platform::Backend> make_backend(std::chrono::milliseconds call_limit) override {
        platform::linux_desktop::DesktopOptions options;
        options.call_limit = call_limit;
        return platform::linux_desktop::create_backend({"contract-test"}, options);
    }
    bool pump_until(const std::function<bool()>& pred, std::chrono::milliseconds limit) override {
        auto deadline = std::chrono::steady_clock::now() + limit;
        while (!pred()) {
            if (std::chrono::steady_clock::now() >= deadline) return false;
            if (!g_main_context_iteration(nullptr, FALSE)) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return true;
    }
    // Every window the desktop builds is a toplevel titled after its label.
    bool holds_window(const std::string& label) override {
        GList* toplevels = gtk_window_list_toplevels();
        bool found = false;
        for (GList* item = toplevels; item; item = item->next) {
            const char* title = gtk_window_get_title(GTK_WINDOW(item->data));
            auto* widget = GTK_WIDGET(item->data);
            if (title && label == title && !gtk_widget_in_destruction(widget)) found = true;
        }
        g_list_free(toplevels);
        return found;
    }
};

} // namespace

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    // The engine's storage and caches go to a private folder.
    auto home = nalvo::testing::make_temp_dir("nalvo-contract-home-");
    setenv("HOME", home.c_str(), 1);
    setenv("XDG_CONFIG_HOME", (home / "config").c_str(), 1);
    setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
    setenv("XDG_CACHE_HOME", (home / "cache").c_str(), 1);
    setenv("NO_AT_BRIDGE", "1", 1);
    contract::install(std::make_unique<LinuxHarness>());
    int status = RUN_ALL_TESTS();
    contract::uninstall();
    std::error_code ignored;
    std::filesystem::remove_all(home, ignored);
    // Ends as the shell does: the engine's and the font library's process-wide caches are
    // never freed, so a leak check at exit would only report theirs.
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(status);
}
