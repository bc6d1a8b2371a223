/*
 * Serves the page's notification commands by running Windows Runtime toast calls on the blocking
 * pool and answering the page from there. Permission is read in two steps: a missing per-user
 * registration key means "default", otherwise the notifier's setting for the application
 * identifier decides. Posting needs that state to be granted, builds the toast XML, tags and
 * groups the toast, hooks activation to raise the main window, shows it and then remembers it in a
 * process-wide map. Posting, clearing and the permission request, which registers the identifier
 * and may post a confirmation toast, are accepted only from the main window.
 */
#include "notifications/notifications.hpp"

#include <map>

#include <platform/args.hpp>
#include <platform/url.hpp>
#include <platform/utf8.hpp>
#include <platform/win32_registry.hpp>
#include <platform/winrt_toast.hpp>

#include "lib/run_events.hpp"

// The page commands' argument decoder.
namespace args = platform::args;

namespace nalvo::notifications {

namespace {

using namespace platform::winrt;
namespace win32 = platform::win32;

// Error codes the page receives through a rejection or a failed result.
constexpr const char* kMainWindowRequired = "notification-main-window-required";
constexpr const char* kTooLarge = "notification-too-large";
constexpr const char* kServiceUnavailable = "notification-service-unavailable";
constexpr const char* kRuntimeUnavailable = "notification-runtime-unavailable";
constexpr const char* kIdentityUnavailable = "notification-identity-unavailable";
constexpr const char* kSettingsUnavailable = "notification-settings-unavailable";
constexpr const char* kPermissionRequired = "notification-permission-required";
constexpr const char* kXmlUnavailable = "notification-xml-unavailable";
constexpr const char* kInvalidPayload = "notification-invalid-payload";
constexpr const char* kCreateFailed = "notification-create-failed";
constexpr const char* kTagFailed = "notification-tag-failed";
constexpr const char* kActivationFailed = "notification-activation-failed";
constexpr const char* kPostFailed = "notification-post-failed";
constexpr const char* kStateUnavailable = "notification-state-unavailable";
constexpr const char* kRegistrationFailed = "notification-registration-failed";
constexpr const char* kClearFailed = "notification-clear-failed";

constexpr char16_t kToastGroup[] = u"nalvo3";
// Tag length kept by toast_tag, counted in scalar values rather than bytes.
constexpr std::size_t kTagCharacters = 32;

// Initialises the Windows Runtime for this thread and balances it when the scope ends.
class RuntimeScope {
public:
    RuntimeScope() = default;
    RuntimeScope(const RuntimeScope&) = delete;
    RuntimeScope& operator=(const RuntimeScope&) = delete;
    ~RuntimeScope() {
        if (uninitialize_) RoUninitialize();
    }
    // post_toast initialises and then calls notification_permission_state, which initialises again
    // on the same thread; each successful RoInitialize, including a repeat that reports S_FALSE,
    // is balanced by its own scope's RoUninitialize.
    platform::Status init() {
        HRESULT hr = RoInitialize(RO_INIT_TYPE::RO_INIT_MULTITHREADED);
        if (hr == RPC_E_CHANGED_MODE) return platform::ok();  // another apartment: usable, not ours to end
        if (FAILED(hr)) return platform::fail(kRuntimeUnavailable);
        uninitialize_ = true;
        return platform::ok();
    }

private:
    bool uninitialize_ = false;
};

using ToastMap = std::map<std::string, std::shared_ptr<ToastNotification>>;

// The remembered toasts: created by the first successful post, alive until the process ends.
struct Remembered {
    std::mutex mutex;
    // The map sits behind a shared pointer so a caller still holding it keeps it alive when the
    // test reset drops the pointer; the outer mutex only guards creating and dropping that
    // pointer.
    std::shared_ptr<platform::Mutex<ToastMap>> map;
};

Remembered& remembered() {
    static Remembered state;
    return state;
}

// With create false, a process that never posted gets nullptr, so counting and clearing allocate
// nothing.
std::shared_ptr<platform::Mutex<ToastMap>> remembered_map(bool create) {
    auto& state = remembered();
    std::lock_guard lock(state.mutex);
    if (!state.map && create) state.map = std::make_shared<platform::Mutex<ToastMap>>();
    return state.map;
}

std::string permission_text(NotificationSetting setting) {
    switch (setting) {
    case NotificationSetting::Enabled: return "granted";
    case NotificationSetting::DisabledByManifest: return "unsupported";
    default: return "denied";
    }
}

// The same identifier names the notifier, the process and the registration key.
std::u16string app_id(const platform::AppConfig& config) { return platform::utf8::to_utf16(config.identifier); }

// Runs the work on the blocking pool and answers from there, so no task worker waits on the
// notification service; work that throws answers "notification-service-unavailable".
template <class T, class Answer>
void on_blocking_pool(platform::App& app, platform::CommandRequest& request, std::function<platform::Result<T>()> work,
                      Answer answer) {
    // The request's responder is moved out here, so every check that rejects must run before this
    // call; a failed outcome is rejected with its own error, and answer sees only successes.
    auto responder = std::make_shared<platform::Responder>(std::move(request.responder));
    app.blocking_pool().run(
        std::move(work),
        [responder, answer = std::move(answer)](platform::Result<T> outcome) {
            if (!outcome) return responder->reject(outcome.error());
            answer(*responder, outcome);
        },
        kServiceUnavailable);
}

// Reads the value without checking; on_blocking_pool passes only successful outcomes.
void answer_state(platform::Responder& responder, const platform::Result<NotificationState>& state) {
    responder.resolve(state->to_json());
}

void answer_null(platform::Responder& responder, const platform::Status&) { responder.resolve(nullptr); }

bool from_main(const platform::CommandRequest& request) { return request.window_label == "main"; }

} // namespace

// backgroundDelivery is false in every state the shown functions build.
platform::Json NotificationState::to_json() const {
    return platform::Json{{"permission", permission}, {"backgroundDelivery", background_delivery}};
}

// Title and body are escaped, so markup characters in page text reach the toast as text instead of
// breaking LoadXml.
std::string toast_document(std::string_view title, std::string_view body) {
    return "<toast><visual><binding template=\"ToastGeneric\"><text>" + platform::escape_markup(title) +
           "</text><text>" + platform::escape_markup(body) + "</text></binding></visual></toast>";
}

// Counts scalar values after a lossy decode. A tag of 32 or fewer keeps its original bytes; a
// 40-character tag keeps its last 32, dropping the first 8.
std::string toast_tag(std::string_view tag) {
    auto characters = platform::utf8::decode_lossy(tag);
    if (characters.size() <= kTagCharacters) return std::string(tag);
    return platform::utf8::encode(std::u32string_view(characters).substr(characters.size() - kTagCharacters));
}

std::u16string registration_key(const std::string& identifier) {
    return u"Software\\Classes\\AppUserModelId\\" + platform::utf8::to_utf16(identifier);
}

// The key is opened only to test that it exists and is closed at once; without it the answer is
// "default" and the runtime is never started.
platform::Result<NotificationState> notification_permission_state(const platform::AppConfig& config) {
    win32::HKEY key = 0;
    if (win32::RegOpenKeyExW(win32::HKEY_CURRENT_USER, registration_key(config.identifier), 0, win32::KEY_READ, &key) !=
        win32::ERROR_SUCCESS)
        return NotificationState{"default", false};
    win32::RegCloseKey(key);

    RuntimeScope runtime;
    NALVO_TRY(runtime.init());
    auto notifier = ToastNotificationManager::CreateToastNotifierWithId(app_id(config));
    if (!notifier) return platform::fail(kIdentityUnavailable);
    auto setting = (*notifier)->get_Setting();
    if (!setting) return platform::fail(kSettingsUnavailable);
    return NotificationState{permission_text(*setting), false};
}

platform::Status post_toast(platform::App& app, const std::string& title, const std::string& body,
                            const std::string& tag) {
    // Permission is checked first, so a post from an unregistered or denied application fails with
    // permission-required before any XML is built.
    RuntimeScope runtime;
    NALVO_TRY(runtime.init());
    auto state = NALVO_TRY(notification_permission_state(app.config()));
    if (state.permission != "granted") return platform::fail(kPermissionRequired);

    auto document = XmlDocument::Activate();
    if (!document) return platform::fail(kXmlUnavailable);
    if (FAILED((*document)->LoadXml(toast_document(title, body)))) return platform::fail(kInvalidPayload);
    auto toast = ToastNotification::CreateToastNotification(**document);
    if (!toast) return platform::fail(kCreateFailed);
    // The toast carries the shortened tag, which is also its key in the remembered map.
    auto shown_tag = toast_tag(tag);
    if (FAILED((*toast)->put_Tag(platform::utf8::to_utf16(shown_tag))) || FAILED((*toast)->put_Group(kToastGroup)))
        return platform::fail(kTagFailed);
    // The handler captures app by reference and raises the main window whenever the toast is
    // activated.
    auto registered = (*toast)->add_Activated([&app](ToastNotification&) {
        on_toast_activated(app);
        return S_OK;
    });
    if (!registered) return platform::fail(kActivationFailed);

    auto notifier = ToastNotificationManager::CreateToastNotifierWithId(app_id(app.config()));
    if (!notifier || FAILED((*notifier)->Show(*toast))) return platform::fail(kPostFailed);

    auto map = remembered_map(true);
    auto held = map->lock();
    if (!held) return platform::fail(kStateUnavailable);  // the toast is already on screen
    // At the limit the whole map is emptied before inserting, so 32 remembered toasts become 1; a
    // repeated tag replaces its earlier entry instead of growing the map.
    if ((*held)->size() >= kRememberedToastLimit) (*held)->clear();
    (**held)[shown_tag] = *toast;
    return platform::ok();
}

// The emit result is ignored; the window is shown before the event is sent.
void on_toast_activated(platform::App& app) {
    show_main_window(app);
    (void)app.emit_to("main", kActivatedEvent, nullptr);
}

// History is cleared for the whole application identifier; if that fails, the remembered map is
// left as it was, and a map never created is skipped.
platform::Status clear_toasts(platform::App& app) {
    RuntimeScope runtime;
    NALVO_TRY(runtime.init());
    auto history = ToastNotificationManager::History();
    if (!history || FAILED((*history)->ClearWithId(app_id(app.config())))) return platform::fail(kClearFailed);
    if (auto map = remembered_map(false)) {
        auto held = map->lock();
        if (!held) return platform::fail(kStateUnavailable);
        (*held)->clear();
    }
    return platform::ok();
}

// Sets the process identifier, creates or opens the registration key and writes DisplayName before
// reading the state, so that read finds the key and consults the runtime.
platform::Result<NotificationState> register_app_user_model_id(platform::App& app) {
    RuntimeScope runtime;
    NALVO_TRY(runtime.init());
    const auto& config = app.config();
    if (FAILED(SetCurrentProcessExplicitAppUserModelID(app_id(config)))) return platform::fail(kIdentityUnavailable);

    win32::HKEY key = 0;
    if (win32::RegCreateKeyExW(win32::HKEY_CURRENT_USER, registration_key(config.identifier), 0, nullptr,
                               win32::REG_OPTION_NON_VOLATILE, win32::KEY_SET_VALUE, nullptr, &key,
                               nullptr) != win32::ERROR_SUCCESS)
        return platform::fail(kRegistrationFailed);
    // REG_SZ: UTF-16 little-endian with its terminating NUL counted.
    auto name = platform::utf8::to_utf16(config.product_name.empty() ? "Nalvo" : config.product_name);
    // Example: a name "Ab" is written as 41 00 62 00 00 00, six bytes.
    std::vector<win32::BYTE> data;
    for (char16_t unit : name) {
        data.push_back(static_cast<win32::BYTE>(unit & 0xFF));
        data.push_back(static_cast<win32::BYTE>(unit >> 8));
    }
    data.push_back(0);
    data.push_back(0);
    auto written = win32::RegSetValueExW(key, u"DisplayName", 0, win32::REG_SZ, data.data(),
                                         static_cast<win32::DWORD>(data.size()));
    win32::RegCloseKey(key);
    if (written != win32::ERROR_SUCCESS) return platform::fail(kRegistrationFailed);

    // When granted, a confirmation toast is posted; if it fails, the command fails even though the
    // registration stays written.
    auto state = NALVO_TRY(notification_permission_state(config));
    if (state.permission == "granted")
        NALVO_TRY(post_toast(app, "Nalvo notifications", "Nalvo can now send notifications on this device.",
                             "nalvo3-permission"));
    return state;
}

// Gives 0 when no toast was ever posted or the map's lock cannot be taken.
std::size_t remembered_toast_count() {
    auto map = remembered_map(false);
    if (!map) return 0;
    auto held = map->lock();
    return held ? (*held)->size() : 0;
}

// Drops the map under the outer mutex; the next post creates an empty one.
void forget_remembered_toasts_for_test() {
    std::lock_guard lock(remembered().mutex);
    remembered().map.reset();
}

// Creates the map if needed and breaks its lock, so later posts and clears that reach the map fail
// with notification-state-unavailable.
void poison_remembered_toasts_for_test() { remembered_map(true)->poison_for_test(); }

// Any window may read the state; the other three commands require the main window.
void notifications_state_command(platform::App& app, platform::CommandRequest& request) {
    on_blocking_pool<NotificationState>(
        app, request, [&app] { return notification_permission_state(app.config()); }, answer_state);
}

// Arguments are decoded as title, body, then tag, and the first failure is the one reported; the
// window and size checks follow, all before the responder is handed to the pool.
void notifications_post_command(platform::App& app, platform::CommandRequest& request) {
    auto title = args::string(request, "title");
    if (!title) return request.responder.reject(title.error());
    auto body = args::string(request, "body");
    if (!body) return request.responder.reject(body.error());
    auto tag = args::string(request, "tag");
    if (!tag) return request.responder.reject(tag.error());
    if (!from_main(request)) return request.responder.reject(kMainWindowRequired);
    // Limits are in UTF-8 bytes, so a 300-byte title is refused even when it has fewer characters.
    if (title->size() > kMaxTitleBytes || body->size() > kMaxBodyBytes || tag->size() > kMaxTagBytes)
        return request.responder.reject(kTooLarge);
    on_blocking_pool<void>(
        app, request, [&app, title = *title, body = *body, tag = *tag] { return post_toast(app, title, body, tag); },
        answer_null);
}

void notifications_clear_command(platform::App& app, platform::CommandRequest& request) {
    if (!from_main(request)) return request.responder.reject(kMainWindowRequired);
    on_blocking_pool<void>(
        app, request, [&app] { return clear_toasts(app); }, answer_null);
}

void notifications_request_permission_command(platform::App& app, platform::CommandRequest& request) {
    if (!from_main(request)) return request.responder.reject(kMainWindowRequired);
    on_blocking_pool<NotificationState>(
        app, request, [&app] { return register_app_user_model_id(app); }, answer_state);
}

} // namespace nalvo::notifications
