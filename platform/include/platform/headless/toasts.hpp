#pragma once
// The headless notification centre: it records toasts instead of showing them, and lets a
// test change the notifier's setting and click a toast as the user would.
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <platform/winrt_toast.hpp>

namespace platform::headless {

class HeadlessDesktop;

class HeadlessToasts final : public winrt::ToastHost {
public:
    explicit HeadlessToasts(HeadlessDesktop& desktop) : desktop_(desktop) {}
    winrt::NotificationSetting setting(const std::string& app_id) override;
    // Logs "toast:show:<app id>:<tag>:<group>:<texts joined by |>"; fails as "toast:show".
    bool show(const winrt::ShownToast& shown, std::shared_ptr<winrt::ToastNotification> toast) override;
    // Logs "toast:clear:<app id>"; fails as "toast:clear".
    bool clear(const std::string& app_id) override;

    // ---- the test's side ----
    void set_setting(winrt::NotificationSetting setting);
    std::vector<winrt::ShownToast> on_screen() const;
    // Clicks the toast with this tag from a thread of its own, as Windows does; false when none.
    bool click(const std::string& tag);

private:
    struct Entry {
        winrt::ShownToast shown;
        std::shared_ptr<winrt::ToastNotification> toast;
    };
    HeadlessDesktop& desktop_;
    mutable std::mutex mutex_;
    winrt::NotificationSetting setting_ = winrt::NotificationSetting::Enabled;
    std::vector<Entry> entries_;
};

} // namespace platform::headless
