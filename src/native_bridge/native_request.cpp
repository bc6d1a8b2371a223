// native_request, its dispatch, the replies over each request's channel and the registry
// queries of the exit path and the update restart.
#include <cstdio>
#include <system_error>
#include <thread>

#include <speech_runtime/codes.hpp>

#include "native_bridge/native_bridge.hpp"
#include "native_bridge/native_state.hpp"
#include "native_bridge/testing.hpp"
#include "native_bridge/validation.hpp"
#include "quick_nalvo/review_state.hpp"
#include "windows_speech/recordings.hpp"

namespace nalvo {

using speech::Code;

namespace {

using platform::fail;
using platform::Json;

// Loaded atomically at each dispatch, so set_speech_worker can run at any time. While it is null,
// start_worker refuses with kNativeUnavailable.
std::atomic<SpeechWorker> installed_worker{nullptr};
// Set only through testing::fail_worker_start. While true, start_worker takes the same path as a
// refused thread start.
std::atomic<bool> worker_start_fails{false};

// Only these two methods get a SpeechFlags entry; is_speech_request uses the same test.
bool has_cancel_flags(std::string_view method) { return method == "speech.start" || method == "speech.transcribe"; }

bool reads_recording(std::string_view method) {
    return method == "speech.recording" || method == "speech.recordingInfo" || method == "speech.recordingChunk";
}

// A non-object args, a missing key and a non-string value all give null, so callers treat each of
// them as an absent argument.
const Json* string_member(const Json& args, const char* key) {
    if (!args.is_object()) return nullptr;
    auto found = args.find(key);
    return found != args.end() && found->is_string() ? &*found : nullptr;
}

// The recording a request names: recordingHandle, else sessionId.
std::optional<std::string> recording_id_arg(const Json& args) {
    // When both are present the handle wins: {recordingHandle:"a", sessionId:"b"} names "a".
    if (const auto* handle = string_member(args, "recordingHandle")) return handle->get<std::string>();
    if (const auto* session = string_member(args, "sessionId")) return session->get<std::string>();
    return std::nullopt;
}

// Passes only when a key is given and the owner map holds exactly this label for it. A missing key
// and an unknown recording fail with the same text as a foreign owner.
platform::Status check_owner(native::OwnerMap& owners, const std::optional<std::string>& key,
                             const std::string& label) {
    if (key) {
        auto found = owners.find(*key);
        if (found != owners.end() && found->second == label) return platform::ok();
    }
    return fail("Recording belongs to another window");
}

// A new recording must never write over one that is retained, whoever owns it.
bool names_retained_recording(platform::App& app, const std::string& id) {
    // symlink_status does not follow links, so a dangling link still counts as taken. If the
    // status call fails, the result is false.
    auto path = recording_path(app, id);
    if (!path) return false;  // the worker reports the storage failure itself
    std::error_code error;
    return std::filesystem::exists(std::filesystem::symlink_status(*path, error));
}

// The flags are put in the map before the thread is spawned, so speech.stop and cancellation can
// reach them as soon as the worker runs.
platform::Status start_worker(platform::App& app, const std::string& id, const std::string& method, Json&& args) {
    auto worker = installed_worker.load();
    if (!worker) return fail(kNativeUnavailable);
    auto& maps = native::state();
    SpeechFlagsPtr flags;
    if (has_cancel_flags(method)) {
        auto map = maps.flags.lock();
        // A broken flags lock refuses the request as busy before any thread exists.
        if (!map) return fail(Code::busy);
        flags = std::make_shared<SpeechFlags>();
        (**map)[id] = flags;
    }
    // A tracked thread: the application outlives every worker that still answers through it.
    platform::Status started =
        worker_start_fails.load()
            ? fail("thread start refused")
            : app.spawn_thread([worker, &app, id, method, args = std::move(args), flags]() mutable {
                  worker(app, id, method, std::move(args), flags);
              });
    // The pending entry and the owner rollback are left to native_request, which undoes them
    // whenever dispatch fails.
    if (!started) {
        // No worker will ever end this request, so it must not stay registered or keep flags.
        if (flags) remove_speech_flags(id, flags);
        return fail(Code::busy);
    }
    return platform::ok();
}

platform::Status dispatch_native_request(platform::App& app, const std::string& id, const std::string& method,
                                         Json&& args) {
    // speech.stop needs no thread. It sets the stop flag of the named session's worker and ends
    // its own request at once with a null result. Session ownership was checked earlier in
    // native_request.
    if (method == "speech.stop") {
        const auto* session = string_member(args, "sessionId");
        if (!session) return fail(Code::session_ended);
        auto flags = speech_flags(session->get<std::string>());
        if (!flags) return fail(Code::session_ended);
        flags->stop.store(true);
        // A "result" erases the pending entry, so this stop request is finished before dispatch
        // returns ok.
        send_native_event(id, "result", nullptr);
        return platform::ok();
    }
    // Any method outside the "speech." prefix is refused here, even one that passed
    // is_native_method.
    if (method.starts_with("speech.")) return start_worker(app, id, method, std::move(args));
    return fail(kNativeUnavailable);
}

// The stream is flushed so the line is not lost if the process ends soon after.
void log_delivery_failure(const std::string& text) {
    std::fprintf(stderr, "[Nalvo native] Could not deliver native reply: %s\n", text.c_str());
    std::fflush(stderr);
}

} // namespace

void set_speech_worker(SpeechWorker worker) { installed_worker.store(worker); }

// The order matters. Cheap checks come first, then the file-system check, then ownership and
// registration under the registry lock. Dispatch runs after the lock is released, and a failed
// dispatch is rolled back. The owners lock is only ever taken inside the registry lock, which
// matches the documented order.
platform::Status native_request(platform::App& app, const std::string& label, const std::string& id,
                                const std::string& method, Json args, std::shared_ptr<platform::ReplyChannel> reply) {
    if (label != "main" && !is_quick_nalvo_label(label)) return fail("Unsupported window");
    if (!is_request_identifier(id)) return fail("Invalid native request identifier");
    if (!native::is_native_method(method)) return fail("Unsupported native method");
    if (method.starts_with("qa.")) return fail("QA overrides are disabled in release builds");
    if (native::native_request_length(id, method, args) > native::kMaxRequestBytes)
        return fail("Native request exceeds 33 MB");
    // Looked at before the registry lock: it touches the file system and the import map.
    bool retained = method == "speech.start" && names_retained_recording(app, id);

    auto& maps = native::state();
    std::optional<std::string> previous_owner;
    {
        auto pending = NALVO_TRY(maps.pending.lock());
        // Capacity counts the requests of every window. An id already pending is refused even when
        // another window holds it.
        if (pending->size() >= native::kMaxPendingRequests || pending->contains(id))
            return fail("Native request capacity exceeded or duplicate id");

        // A transcription is ownership-checked only when it names a recordingHandle; one without a
        // handle skips the check.
        if (reads_recording(method) || (method == "speech.transcribe" && string_member(args, "recordingHandle"))) {
            auto owners = NALVO_TRY(maps.owners.lock());
            // For a transcription only recordingHandle is looked at, never sessionId.
            auto key = method == "speech.transcribe"
                           ? std::optional(string_member(args, "recordingHandle")->get<std::string>())
                           : recording_id_arg(args);
            if (auto owned = check_owner(*owners, key, label); !owned) return owned;
        } else if (method == "speech.start") {
            if (retained) return fail("Recording identifier already names a retained recording");
            auto owners = NALVO_TRY(maps.owners.lock());
            // operator[] creates an empty entry for a new id. A start for an id that another
            // window owns takes the ownership over, and the old owner is kept so a refused start
            // can restore it.
            auto& owner = (*owners)[id];
            if (!owner.empty()) previous_owner = owner;
            owner = label;
        } else if (method == "speech.stop") {
            const auto* session = string_member(args, "sessionId");
            // The session must be a pending request of this same window. A session that has ended,
            // or one from another window, fails with the same text.
            auto found = session ? pending->find(session->get_ref<const std::string&>()) : pending->end();
            if (found == pending->end() || found->second.label != label)
                return fail("Speech session belongs to another window or has ended");
        }
        // The request is registered before dispatch, so events sent from the worker, or from
        // speech.stop inline, find the entry.
        pending->emplace(
            id, native::PendingNativeRequest{label, method, std::make_shared<native::ReplyRoute>(std::move(reply))});
    }

    // Only the first App is stored. Later requests leave it unchanged.
    platform::App* unset = nullptr;
    maps.app.compare_exchange_strong(unset, &app);

    auto dispatched = dispatch_native_request(app, id, method, std::move(args));
    if (dispatched) return platform::ok();
    // If the registry lock is broken here, the entry stays registered.
    if (auto pending = maps.pending.lock()) (*pending)->erase(id);
    if (method == "speech.start") {
        // A refused recording does not take the identifier away from its earlier owner.
        if (auto owners = maps.owners.lock()) {
            auto found = (*owners)->find(id);
            // The owner is restored only while the entry still names this window, since another
            // request may have changed it since.
            if (found != (*owners)->end() && found->second == label) {
                if (previous_owner) found->second = *previous_owner;
                else (*owners)->erase(found);
            }
        }
    }
    return dispatched;
}

// An id that is unknown or already ended is a silent success. The owner is compared after the
// registry lock is released, and cancellation itself only affects recordings and transcriptions.
platform::Status native_cancel(const std::string& label, const std::string& id) {
    std::string owner;
    {
        auto pending = NALVO_TRY(native::state().pending.lock());
        auto found = pending->find(id);
        if (found == pending->end()) return platform::ok();
        owner = found->second.label;
    }
    if (owner != label) return fail("Native request belongs to another window");
    cancel_native_request(id);
    return platform::ok();
}

void send_native_event(std::string_view id, std::string_view event, Json value) {
    bool terminal = event == "result" || event == "error";
    std::string method;
    std::shared_ptr<native::ReplyRoute> route;
    {
        auto pending = native::state().pending.lock();
        if (!pending) return;
        auto found = (*pending)->find(id);
        if (found == (*pending)->end()) return;
        method = found->second.method;
        route = found->second.reply;
        // Erasing under the lock lets only one terminal message find the entry. Any later event
        // for the id is dropped.
        if (terminal) (*pending)->erase(found);
    }
    // A finished speech or language download tells every window that the models changed, but only
    // once an App was recorded. A failure to emit is ignored.
    if (terminal && (method == "speech.download" || method == "language.download") && native::state().app.load()) {
        Json changed = {{"role", method == "speech.download" ? "speech" : "language"},
                        {"event", std::string(event)},
                        {"value", value}};
        (void)emit_models_changed(changed);
    }
    if (!route || !route->channel) return;
    Json message = {{"id", std::string(id)}, {"event", std::string(event)}, {"value", std::move(value)}};
    // The route's turn mutex serializes sends on one channel. For example, if a progress event
    // fetched the route, then "result" erased the entry and was sent, the progress event finds
    // ended set and is dropped.
    std::lock_guard turn(route->turn);
    if (route->ended) return;
    route->ended = terminal;
    // A failed send or a thrown exception is only logged and never reaches the caller.
    try {
        if (auto sent = route->channel->send(message); !sent) log_delivery_failure(sent.error());
    } catch (const std::exception& error) {
        log_delivery_failure(error.what());
    }
}

platform::Status emit_models_changed(const Json& payload) {
    auto* app = native::state().app.load();
    if (!app) return fail("the application is not running");
    return app->emit("nalvo-native:models-changed", payload);
}

bool is_speech_request(std::string_view method) { return has_cancel_flags(method); }

// A broken lock counts as pending here, so callers treat it as busy.
bool has_pending_native_requests() {
    auto pending = native::state().pending.lock();
    return !pending || !(*pending)->empty();
}

// Unlike has_pending_native_requests, a broken lock reports false here.
bool has_pending_speech_request() {
    auto pending = native::state().pending.lock();
    if (!pending) return false;
    for (const auto& [id, entry] : **pending)
        if (is_speech_request(entry.method)) return true;
    return false;
}

// The ids are copied while the lock is held, and the lock is released when the function returns.
std::vector<std::string> pending_speech_request_ids() {
    std::vector<std::string> ids;
    auto pending = native::state().pending.lock();
    if (!pending) return ids;
    for (const auto& [id, entry] : **pending)
        if (is_speech_request(entry.method)) ids.push_back(id);
    return ids;
}

} // namespace nalvo

namespace nalvo::testing {
// Makes every later start_worker take the refused-thread path until it is called again with false.
void fail_worker_start(bool fail) { worker_start_fails.store(fail); }
} // namespace nalvo::testing
