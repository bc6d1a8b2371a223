#pragma once
// The Windows Runtime toast interfaces that the shell calls by name, emulated with their
// semantics: per-thread runtime initialisation (RoInitialize / RoUninitialize balanced call
// by call, RPC_E_CHANGED_MODE for a thread in another apartment), XML documents that refuse
// malformed text, toasts with a tag, a group and activation handlers, notifiers per
// AppUserModelID with their setting, and the history cleared per identifier. Failures are
// HRESULTs. The toasts reach the desktop through a ToastHost that the backend installs.
//
// Thread safety: every function may be called from any thread; activation handlers run on a
// thread of the host's choosing.
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <platform/mutex.hpp>

namespace platform::winrt {

using HRESULT = std::int32_t;
inline constexpr HRESULT S_OK = 0;
inline constexpr HRESULT S_FALSE = 1;
inline constexpr HRESULT E_FAIL = static_cast<HRESULT>(0x80004005);
inline constexpr HRESULT E_INVALIDARG = static_cast<HRESULT>(0x80070057);
inline constexpr HRESULT E_ILLEGAL_METHOD_CALL = static_cast<HRESULT>(0x8000000E);
inline constexpr HRESULT RPC_E_CHANGED_MODE = static_cast<HRESULT>(0x80010106);
inline constexpr HRESULT WC_E_XMLCHARACTER = static_cast<HRESULT>(0xC00CEE2B);  // LoadXml: a character XML forbids
inline constexpr HRESULT WC_E_SYNTAX = static_cast<HRESULT>(0xC00CEE2D);        // LoadXml: malformed
constexpr bool SUCCEEDED(HRESULT hr) { return hr >= 0; }
constexpr bool FAILED(HRESULT hr) { return hr < 0; }

template <class T>
using HResult = std::expected<T, HRESULT>;

enum class RO_INIT_TYPE { RO_INIT_SINGLETHREADED = 0, RO_INIT_MULTITHREADED = 1 };
// S_OK the first time on a thread, S_FALSE when already initialised the same way (both need a
// RoUninitialize); RPC_E_CHANGED_MODE when the thread lives in the other apartment (needs none).
HRESULT RoInitialize(RO_INIT_TYPE type);
void RoUninitialize();
HRESULT SetCurrentProcessExplicitAppUserModelID(const std::u16string& app_id);

enum class NotificationSetting {
    Enabled = 0,
    DisabledForApplication = 1,
    DisabledForUser = 2,
    DisabledByGroupPolicy = 3,
    DisabledByManifest = 4,
};

// An element of a loaded document: its name, attributes in order and children; text nodes
// have an empty name and their text.
struct XmlNode {
    std::string name;
    std::vector<std::pair<std::string, std::string>> attributes;
    std::vector<XmlNode> children;
    std::string text;
    std::string inner_text() const;
};

class XmlDocument {
public:
    // The class activation; fails only when the emulation is told to.
    static HResult<std::shared_ptr<XmlDocument>> Activate();
    HRESULT LoadXml(const std::string& xml);  // UTF-8 in place of the HSTRING
    const XmlNode* DocumentElement() const { return loaded_ ? &root_ : nullptr; }

private:
    bool loaded_ = false;
    XmlNode root_;
};

class ToastNotification;
struct EventRegistrationToken {
    std::int64_t value = 0;
};
using ToastActivatedHandler = std::function<HRESULT(ToastNotification& sender)>;

class ToastNotification : public std::enable_shared_from_this<ToastNotification> {
public:
    // IToastNotificationFactory::CreateToastNotification.
    static HResult<std::shared_ptr<ToastNotification>> CreateToastNotification(const XmlDocument& content);
    HRESULT put_Tag(const std::u16string& tag);
    HRESULT put_Group(const std::u16string& group);
    const std::u16string& Tag() const { return tag_; }
    const std::u16string& Group() const { return group_; }
    HResult<EventRegistrationToken> add_Activated(ToastActivatedHandler handler);
    const XmlNode& Content() const { return content_; }
    // The host calls this when the user clicks the toast.
    void Activate();

private:
    XmlNode content_;
    std::u16string tag_, group_;
    Mutex<std::vector<ToastActivatedHandler>> handlers_;
};

class ToastNotifier {
public:
    explicit ToastNotifier(std::u16string app_id) : app_id_(std::move(app_id)) {}
    HResult<NotificationSetting> get_Setting() const;
    HRESULT Show(const std::shared_ptr<ToastNotification>& toast);

private:
    std::u16string app_id_;
};

class ToastNotificationHistory {
public:
    HRESULT ClearWithId(const std::u16string& app_id);
};

struct ToastNotificationManager {
    static HResult<std::shared_ptr<ToastNotifier>> CreateToastNotifierWithId(const std::u16string& app_id);
    // From IToastNotificationManagerStatics2.
    static HResult<std::shared_ptr<ToastNotificationHistory>> History();
};

// The desktop's notification centre behind the emulation.
struct ShownToast {
    std::string app_id;  // UTF-8
    std::string tag, group;
    std::vector<std::string> texts;  // the binding's text elements, in order
};

class ToastHost {
public:
    virtual ~ToastHost() = default;
    virtual NotificationSetting setting(const std::string& app_id) = 0;
    // Keeps the toast to call Activate() on a click; false when it cannot be shown.
    virtual bool show(const ShownToast& shown, std::shared_ptr<ToastNotification> toast) = 0;
    virtual bool clear(const std::string& app_id) = 0;
};

namespace emulation {
// The backend's notification centre; none makes Show and ClearWithId fail.
void install_host(std::shared_ptr<ToastHost> host);
std::shared_ptr<ToastHost> host();
// Makes every later call of a named function ("RoInitialize", "XmlDocument", "LoadXml",
// "CreateToastNotification", "put_Tag", "put_Group", "add_Activated",
// "CreateToastNotifierWithId", "get_Setting", "Show", "History", "ClearWithId",
// "SetCurrentProcessExplicitAppUserModelID") fail with hr, until cleared.
void fail(const std::string& function, HRESULT hr);
void clear_failures();
// Runtime initialisations not yet balanced by RoUninitialize, over all threads.
int outstanding_initializations();
// The explicit AppUserModelID of the process, if one was set.
std::u16string explicit_app_user_model_id();
void reset();
} // namespace emulation

} // namespace platform::winrt
