/*
 * Emulates the Windows Runtime toast calls on top of a ToastHost that the emulation installs. One
 * mutex-guarded record for the process holds the host, the failures to inject and the explicit app
 * id. Beside it sit atomic counts of apartment initialisations and of event tokens, and each
 * thread keeps its own apartment depth. Most calls first consult injected_failure, then check
 * their arguments, then hand the work to the host when they need one. Without a host, showing and
 * clearing fail and the setting reads as disabled.
 */
#include <atomic>
#include <map>

#include <platform/mutex.hpp>

#include <platform/utf8.hpp>
#include <platform/winrt_toast.hpp>

#include "emulation_state.hpp"

namespace platform::winrt {

namespace {

struct Registered {
    std::shared_ptr<ToastHost> host;
    std::map<std::string, HRESULT> failures;
    std::u16string explicit_app_id;
};

struct Process {
    Mutex<Registered> registered;
    std::atomic<int> outstanding{0};
    // Tokens start at 1 and are shared by every toast in the process, so no two registrations get
    // the same one.
    std::atomic<std::int64_t> next_token{1};
};

Process& process() {
    static Process state;
    return state;
}

// The calling thread's apartment: how often it was initialised, and how.
struct Apartment {
    // Nesting depth on this thread: only the call that raises it from 0 returns S_OK.
    int depth = 0;
    RO_INIT_TYPE type = RO_INIT_TYPE::RO_INIT_MULTITHREADED;
};
thread_local Apartment apartment;

// The texts of <toast><visual><binding><text>…, as the notification centre shows them.
std::vector<std::string> binding_texts(const XmlNode& root) {
    std::vector<std::string> texts;
    // Only the exact path toast, visual, binding, text counts, in document order; text anywhere
    // else, or under a root of another name, is left out.
    if (root.name != "toast") return texts;
    for (const auto& visual : root.children)
        if (visual.name == "visual")
            for (const auto& binding : visual.children)
                if (binding.name == "binding")
                    for (const auto& text : binding.children)
                        if (text.name == "text") texts.push_back(text.inner_text());
    return texts;
}

} // namespace

namespace emulation {

// A broken lock fails every call, as a runtime that lost its state would.
std::optional<HRESULT> injected_failure(const std::string& function) {
    auto registered = process().registered.lock();
    if (!registered) return E_FAIL;
    auto found = (*registered)->failures.find(function);
    if (found == (*registered)->failures.end()) return std::nullopt;
    return found->second;
}

void install_host(std::shared_ptr<ToastHost> host) {
    if (auto registered = process().registered.lock()) (*registered)->host = std::move(host);
}

std::shared_ptr<ToastHost> host() {
    auto registered = process().registered.lock();
    return registered ? (*registered)->host : nullptr;
}

void fail(const std::string& function, HRESULT hr) {
    if (auto registered = process().registered.lock()) (*registered)->failures[function] = hr;
}

void clear_failures() {
    if (auto registered = process().registered.lock()) (*registered)->failures.clear();
}

int outstanding_initializations() { return process().outstanding.load(); }

std::u16string explicit_app_user_model_id() {
    auto registered = process().registered.lock();
    return registered ? (*registered)->explicit_app_id : std::u16string();
}

// The installed host is kept; only the failures and the app id are cleared.
void reset() {
    if (auto registered = process().registered.lock()) {
        (*registered)->failures.clear();
        (*registered)->explicit_app_id.clear();
    }
}

} // namespace emulation

HRESULT RoInitialize(RO_INIT_TYPE type) {
    if (auto hr = emulation::injected_failure("RoInitialize")) return *hr;
    // On one thread, later calls must ask for the same type. MTA then MTA gives S_OK, then S_FALSE
    // with depth 2; STA after that gives RPC_E_CHANGED_MODE and counts nothing. Each success,
    // S_FALSE included, needs its own RoUninitialize.
    if (apartment.depth > 0 && apartment.type != type) return RPC_E_CHANGED_MODE;
    apartment.type = type;
    ++apartment.depth;
    process().outstanding.fetch_add(1);
    return apartment.depth == 1 ? S_OK : S_FALSE;
}

void RoUninitialize() {
    // Calls past depth 0 change nothing, so outstanding never drops below what threads still hold.
    if (apartment.depth == 0) return;
    --apartment.depth;
    process().outstanding.fetch_sub(1);
}

HRESULT SetCurrentProcessExplicitAppUserModelID(const std::u16string& app_id) {
    if (auto hr = emulation::injected_failure("SetCurrentProcessExplicitAppUserModelID")) return *hr;
    // The id must be 1 to 128 UTF-16 units long.
    if (app_id.empty() || app_id.size() > 128) return E_INVALIDARG;
    auto registered = process().registered.lock();
    if (!registered) return E_FAIL;
    (*registered)->explicit_app_id = app_id;
    return S_OK;
}

HResult<std::shared_ptr<ToastNotification>> ToastNotification::CreateToastNotification(const XmlDocument& content) {
    if (auto hr = emulation::injected_failure("CreateToastNotification")) return std::unexpected(*hr);
    const auto* root = content.DocumentElement();
    if (!root) return std::unexpected(E_INVALIDARG);
    auto toast = std::make_shared<ToastNotification>();
    toast->content_ = *root;
    return toast;
}

HRESULT ToastNotification::put_Tag(const std::u16string& tag) {
    if (auto hr = emulation::injected_failure("put_Tag")) return *hr;
    // Windows refuses tags longer than 64 characters.
    if (tag.size() > 64) return E_INVALIDARG;
    tag_ = tag;
    return S_OK;
}

HRESULT ToastNotification::put_Group(const std::u16string& group) {
    if (auto hr = emulation::injected_failure("put_Group")) return *hr;
    // The same 64-unit limit as the tag.
    if (group.size() > 64) return E_INVALIDARG;
    group_ = group;
    return S_OK;
}

HResult<EventRegistrationToken> ToastNotification::add_Activated(ToastActivatedHandler handler) {
    if (auto hr = emulation::injected_failure("add_Activated")) return std::unexpected(*hr);
    // An empty handler is refused before the lock is taken.
    if (!handler) return std::unexpected(E_INVALIDARG);
    auto handlers = handlers_.lock();
    if (!handlers) return std::unexpected(E_FAIL);
    (*handlers)->push_back(std::move(handler));
    return EventRegistrationToken{process().next_token.fetch_add(1)};
}

void ToastNotification::Activate() {
    std::vector<ToastActivatedHandler> handlers;
    // The handlers are copied out under the lock and called after it is released, so a handler may
    // register another without waiting on the lock. A handler added this way runs only on the next
    // activation, and each handler's result is ignored.
    if (auto held = handlers_.lock()) handlers = **held;
    for (auto& handler : handlers) (void)handler(*this);
}

HResult<NotificationSetting> ToastNotifier::get_Setting() const {
    if (auto hr = emulation::injected_failure("get_Setting")) return std::unexpected(*hr);
    auto host = emulation::host();
    // Without a notification centre there is nothing that could show a toast.
    if (!host) return NotificationSetting::DisabledForUser;
    // The host decides per app id, which it receives as UTF-8.
    return host->setting(utf8::from_utf16(app_id_));
}

HRESULT ToastNotifier::Show(const std::shared_ptr<ToastNotification>& toast) {
    if (auto hr = emulation::injected_failure("Show")) return *hr;
    if (!toast) return E_INVALIDARG;
    auto host = emulation::host();
    if (!host) return E_FAIL;
    // The host receives the app id, tag and group as UTF-8 together with the binding texts; a
    // false answer from it becomes E_FAIL.
    ShownToast shown{utf8::from_utf16(app_id_), utf8::from_utf16(toast->Tag()), utf8::from_utf16(toast->Group()),
                     binding_texts(toast->Content())};
    return host->show(shown, toast) ? S_OK : E_FAIL;
}

HRESULT ToastNotificationHistory::ClearWithId(const std::u16string& app_id) {
    if (auto hr = emulation::injected_failure("ClearWithId")) return *hr;
    auto host = emulation::host();
    if (!host) return E_FAIL;
    // Clearing needs a host and passes it the app id as UTF-8.
    return host->clear(utf8::from_utf16(app_id)) ? S_OK : E_FAIL;
}

HResult<std::shared_ptr<ToastNotifier>> ToastNotificationManager::CreateToastNotifierWithId(
    const std::u16string& app_id) {
    if (auto hr = emulation::injected_failure("CreateToastNotifierWithId")) return std::unexpected(*hr);
    // An empty id is refused; any other length is accepted here.
    if (app_id.empty()) return std::unexpected(E_INVALIDARG);
    return std::make_shared<ToastNotifier>(app_id);
}

HResult<std::shared_ptr<ToastNotificationHistory>> ToastNotificationManager::History() {
    if (auto hr = emulation::injected_failure("History")) return std::unexpected(*hr);
    return std::make_shared<ToastNotificationHistory>();
}

} // namespace platform::winrt
