#pragma once
// The page's native-request channel: the registry of pending requests, replies over each
// request's own channel, and the window-ownership and cancellation maps.
//
// Lock order: PendingNativeRequests before RecordingOwners, DocumentGenerations before
// RecordingOwners; the registry lock is never held while cancel flags are set, and no lock is
// held while a reply is sent or an event is emitted.
#include <atomic>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <platform/app.hpp>
#include <platform/json.hpp>
#include <platform/result.hpp>

namespace nalvo {

// The two flags of one speech recording or transcription, shared by the map, the worker and
// the capture session. Once set, a flag is never cleared.
struct SpeechFlags {
    std::atomic<bool> cancel{false};  // abandon: the worker answers "error" "cancelled"
    std::atomic<bool> stop{false};    // end a recording normally (transcriptions ignore it)
};
using SpeechFlagsPtr = std::shared_ptr<SpeechFlags>;

// The body of the thread that the dispatch starts for every speech method except
// "speech.stop". flags is set for "speech.start" and "speech.transcribe" only.
using SpeechWorker = void (*)(platform::App& app, std::string id, std::string method, platform::Json args,
                              SpeechFlagsPtr flags);
// Installed once by the speech worker module. While none is installed the speech methods
// other than "speech.stop" are refused at dispatch like every other unserved method.
void set_speech_worker(SpeechWorker worker);

inline constexpr const char* kNativeUnavailable = "Native service unavailable on Windows";

// ---- the request channel ----

// Validates, registers and dispatches one request of the window; the error is the rejection
// text of the command. Messages of an accepted request travel on reply.
platform::Status native_request(platform::App& app, const std::string& label, const std::string& id,
                                const std::string& method, platform::Json args,
                                std::shared_ptr<platform::ReplyChannel> reply);
platform::Status native_cancel(const std::string& label, const std::string& id);

// Delivers {id, event, value} to the pending request's channel; "result" and "error" end the
// request. Safe from any thread; messages for unknown or ended requests are dropped.
void send_native_event(std::string_view id, std::string_view event, platform::Json value);
// "nalvo-native:models-changed" to every window.
platform::Status emit_models_changed(const platform::Json& payload);

// True while a request is pending, and when the registry lock is broken.
bool has_pending_native_requests();
// True while a "speech.start" or "speech.transcribe" is pending (false when the lock is broken).
bool has_pending_speech_request();
bool is_speech_request(std::string_view method);
// Identifiers of the pending "speech.start" and "speech.transcribe" requests, collected
// under the registry lock and returned after it is released.
std::vector<std::string> pending_speech_request_ids();

// ---- ownership and cancellation ----

// Sets the cancel and stop flags of a speech recording or transcription; nothing otherwise.
void cancel_native_request(std::string_view id);
// The worker's flags of the request, or none (also when the lock is broken).
SpeechFlagsPtr speech_flags(std::string_view id);
// Called by the worker when it ends. Removes the entry only while it still holds these flags:
// once the terminal message has gone, a new request may already use the same identifier.
void remove_speech_flags(std::string_view id, const SpeechFlagsPtr& flags);

// Forgets what the window's current document owned: bumps its document counter and drops
// its recording owners.
void release_window_document(std::string_view label);
// A close of "main" or the dismissal of a quick-capture window: recordings, transcriptions,
// generation and sign-in of the window are cancelled.
void cancel_window_interactive_requests(std::string_view label);
// A page load or a destroyed window: every request of the window but model downloads.
void cancel_window_native_requests(std::string_view label);
bool is_window_interactive_request(std::string_view label, std::string_view entry_label, std::string_view method);
bool is_window_cancellable_request(std::string_view label, std::string_view entry_label, std::string_view method);

// The owner label of a recording, for the owner checks; the error is the poisoned-lock text.
platform::Result<bool> is_recording_owner(std::string_view recording_id, std::string_view label);
// The window's document counter (0 when it has none); the error is the poisoned-lock text.
platform::Result<std::uint64_t> document_generation(std::string_view label);
// Records the owner when the window's counter still equals generation (DocumentGenerations is
// held while RecordingOwners is written); false when the document was released meanwhile.
platform::Result<bool> record_owner_if_current(std::string_view recording_id, std::string_view label,
                                               std::uint64_t generation);

} // namespace nalvo
