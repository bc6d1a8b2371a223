#pragma once
// Toast notifications posted under the application identifier (the AppUserModelID), their
// permission state and the per-user registration that turns them on.
#include <string>
#include <string_view>

#include <platform/app.hpp>
#include <platform/mutex.hpp>

namespace nalvo::notifications {

inline constexpr const char* kActivatedEvent = "nalvo-desktop:notification-activated";
inline constexpr std::size_t kMaxTitleBytes = 256;
inline constexpr std::size_t kMaxBodyBytes = 4096;
inline constexpr std::size_t kMaxTagBytes = 128;
inline constexpr std::size_t kRememberedToastLimit = 32;

struct NotificationState {
    std::string permission;  // "default", "granted", "denied" or "unsupported"
    bool background_delivery = false;
    platform::Json to_json() const;
};

// <toast><visual><binding template="ToastGeneric"><text>…</text><text>…</text></binding></visual></toast>
std::string toast_document(std::string_view title, std::string_view body);
// The last 32 characters (scalar values) of the page's tag.
std::string toast_tag(std::string_view tag);
// "Software\Classes\AppUserModelId\" followed by the identifier.
std::u16string registration_key(const std::string& identifier);

platform::Result<NotificationState> notification_permission_state(const platform::AppConfig& config);
platform::Status post_toast(platform::App& app, const std::string& title, const std::string& body,
                            const std::string& tag);
platform::Status clear_toasts(platform::App& app);
platform::Result<NotificationState> register_app_user_model_id(platform::App& app);
void on_toast_activated(platform::App& app);

// How many toasts the process remembers; tests also empty or break the map.
std::size_t remembered_toast_count();
void forget_remembered_toasts_for_test();
void poison_remembered_toasts_for_test();

void notifications_state_command(platform::App& app, platform::CommandRequest& request);
void notifications_post_command(platform::App& app, platform::CommandRequest& request);
void notifications_clear_command(platform::App& app, platform::CommandRequest& request);
void notifications_request_permission_command(platform::App& app, platform::CommandRequest& request);

} // namespace nalvo::notifications
