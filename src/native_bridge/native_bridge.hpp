#pragma once
// The page's native-request channel: the registry of pending requests, replies over each
// request's own channel, and the window-ownership and cancellation maps.
#include <string>
#include <string_view>
#include <vector>

namespace nalvo {

// True while a "speech.start" or "speech.transcribe" is pending (false when the lock is broken).
bool has_pending_speech_request();
// Identifiers of the pending "speech.start" and "speech.transcribe" requests, collected
// under the registry lock and returned after it is released.
std::vector<std::string> pending_speech_request_ids();
// Sets the cancel and stop flags of a speech recording or transcription; nothing otherwise.
void cancel_native_request(std::string_view id);

} // namespace nalvo
