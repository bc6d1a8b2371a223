// The desktop table on the headless desktop.
#include <platform/headless/headless.hpp>

#include <gtest/gtest.h>

#include "contract.hpp"
#include "support/shell_fixture.hpp"

namespace {

class HeadlessHarness final : public contract::Harness {
public:
    HeadlessHarness() : root_(nalvo::testing::make_temp_dir("nalvo-contract-")) {}
    ~HeadlessHarness() override {
        std::error_code ignored;
        std::filesystem::remove_all(root_, ignored);
    }
    std::unique_ptr<platform::Backend> make_backend(std::chrono::milliseconds call_limit) override {
        auto desktop = std::make_unique<platform::headless::HeadlessDesktop>(root_);
        desktop->set_call_limit(call_limit);
        // Kept as a plain pointer that stays valid only while the returned backend lives; every
        // other method dereferences it, so make_backend must be called before them.
        desktop_ = desktop.get();
        return desktop;
    }
    bool pump_until(const std::function<bool()>& pred, std::chrono::milliseconds limit) override {
        return desktop_->pump_until(pred, limit);
    }
    bool holds_window(const std::string& label) override { return desktop_->window(label) != nullptr; }
    void load_page(const std::string& label) override { desktop_->load_page(label); }
    platform::PageEndReason end_page_process(const std::string& label) override {
        // Always ends the page as if it had exceeded its memory, and reports that same reason so
        // the test can compare it with what the backend saw.
        desktop_->end_page_process(label, platform::PageEndReason::exceeded_memory);
        return platform::PageEndReason::exceeded_memory;
    }
    std::optional<std::vector<bool>> page_focus(const std::string& label) override {
        return desktop_->page_focus(label);
    }
    std::optional<bool> takes_pointer(const std::string& label) override {
        auto window = desktop_->window(label);
        if (!window) return std::nullopt;
        // A window set to ignore the cursor does not take the pointer; an unknown label gives
        // nullopt rather than false.
        return !window->state().ignore_cursor;
    }

private:
    std::filesystem::path root_;
    platform::headless::HeadlessDesktop* desktop_ = nullptr;
};

} // namespace

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    // The harness is installed before the tests run and uninstalled after, and the tests' status
    // is what main returns.
    contract::install(std::make_unique<HeadlessHarness>());
    int status = RUN_ALL_TESTS();
    contract::uninstall();
    return status;
}
