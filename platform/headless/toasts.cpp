/*
 * Acts as the WinRT toast host that the desktop installs: a list of toasts on screen, replaced by
 * tag and group. Shows and clears are logged, and failures injected under "toast:show" and
 * "toast:clear" make them return false. A click activates the toast's own object.
 */
#include <platform/headless/headless.hpp>
#include <platform/headless/toasts.hpp>

#include <thread>

namespace platform::headless {

// The app id is ignored; one setting answers for every app.
winrt::NotificationSetting HeadlessToasts::setting(const std::string&) {
    std::lock_guard lock(mutex_);
    return setting_;
}

bool HeadlessToasts::show(const winrt::ShownToast& shown, std::shared_ptr<winrt::ToastNotification> toast) {
    if (desktop_.failure_for("toast:show")) return false;
    std::string texts;
    // Texts are joined with "|": {"Hi", "There"} becomes "Hi|There".
    for (const auto& text : shown.texts) texts += (texts.empty() ? "" : "|") + text;
    {
        std::lock_guard lock(mutex_);
        // The notification centre replaces a toast with the same tag and group.
        std::erase_if(entries_, [&shown](const Entry& entry) {
            // A toast with an empty tag never replaces another.
            return !shown.tag.empty() && entry.shown.tag == shown.tag && entry.shown.group == shown.group &&
                   entry.shown.app_id == shown.app_id;
        });
        entries_.push_back({shown, std::move(toast)});
    }
    desktop_.record("toast:show:" + shown.app_id + ":" + shown.tag + ":" + shown.group + ":" + texts);
    return true;
}

bool HeadlessToasts::clear(const std::string& app_id) {
    if (desktop_.failure_for("toast:clear")) return false;
    {
        std::lock_guard lock(mutex_);
        std::erase_if(entries_, [&app_id](const Entry& entry) { return entry.shown.app_id == app_id; });
    }
    desktop_.record("toast:clear:" + app_id);
    return true;
}

void HeadlessToasts::set_setting(winrt::NotificationSetting setting) {
    std::lock_guard lock(mutex_);
    setting_ = setting;
}

std::vector<winrt::ShownToast> HeadlessToasts::on_screen() const {
    std::lock_guard lock(mutex_);
    std::vector<winrt::ShownToast> shown;
    for (const auto& entry : entries_) shown.push_back(entry.shown);
    return shown;
}

bool HeadlessToasts::click(const std::string& tag) {
    std::shared_ptr<winrt::ToastNotification> toast;
    {
        std::lock_guard lock(mutex_);
        for (const auto& entry : entries_)
            if (entry.shown.tag == tag) toast = entry.toast;
    }
    if (!toast) return false;
    desktop_.record("toast:click:" + tag);
    // Activation runs on a thread of its own, and click returns only after it finishes.
    std::thread([toast] { toast->Activate(); }).join();
    return true;
}

} // namespace platform::headless
