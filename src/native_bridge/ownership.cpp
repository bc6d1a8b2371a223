// Window ownership of requests and recordings, and cancellation. The window functions collect
// identifiers under the registry lock and set flags only after releasing it.
#include <vector>

#include "native_bridge/native_bridge.hpp"
#include "native_bridge/native_state.hpp"

namespace nalvo {

namespace {

// Releases the window's document before looking at requests, so its generation moves on and its
// recording owners are gone even when the pending lock cannot be taken. Identifiers are copied out
// under the pending lock and cancelled after it is released, so the pending and flags locks are
// never held together.
template <class Select>
void cancel_selected(std::string_view label, Select select) {
    release_window_document(label);
    std::vector<std::string> ids;
    {
        auto pending = native::state().pending.lock();
        if (!pending) return;
        for (const auto& [id, entry] : **pending)
            if (select(label, entry.label, entry.method)) ids.push_back(id);
    }
    for (const auto& id : ids) cancel_native_request(id);
}

} // namespace

// Hands back a shared copy of the flags so the caller can keep using them after the lock is
// dropped; an unknown identifier or an unavailable lock gives nullptr.
SpeechFlagsPtr speech_flags(std::string_view id) {
    auto flags = native::state().flags.lock();
    if (!flags) return nullptr;
    auto found = (*flags)->find(id);
    return found == (*flags)->end() ? nullptr : found->second;
}

// Erases only when the stored flags are the caller's own, so a finisher of an earlier request
// never removes flags that a later request registered under the same identifier.
void remove_speech_flags(std::string_view id, const SpeechFlagsPtr& owned) {
    auto flags = native::state().flags.lock();
    if (!flags) return;
    auto found = (*flags)->find(id);
    if (found != (*flags)->end() && found->second == owned) (*flags)->erase(found);
}

// Sets both cancel and stop on the request's flags; an identifier with no flags is ignored.
void cancel_native_request(std::string_view id) {
    auto flags = speech_flags(id);
    if (!flags) return;
    flags->cancel.store(true);
    flags->stop.store(true);
}

// An absent label reads as generation 0, so the first release stores 1 and later ones add one. The
// owners lock is taken while the generations lock is held, the same order record_owner_if_current
// uses.
void release_window_document(std::string_view label) {
    auto& maps = native::state();
    auto generations = maps.generations.lock();
    if (!generations) return;
    auto found = (*generations)->find(label);
    if (found == (*generations)->end()) (*generations)->emplace(std::string(label), 1);
    else ++found->second;
    if (auto owners = maps.owners.lock())
        std::erase_if(**owners, [&](const auto& entry) { return entry.second == label; });
}

bool is_window_interactive_request(std::string_view label, std::string_view entry_label, std::string_view method) {
    return entry_label == label && (method == "speech.start" || method == "speech.transcribe" ||
                                    method == "language.generate" || method == "auth.signInWithApple");
}

// Matches every request of the window except the two download methods.
bool is_window_cancellable_request(std::string_view label, std::string_view entry_label, std::string_view method) {
    return entry_label == label && method != "speech.download" && method != "language.download";
}

void cancel_window_interactive_requests(std::string_view label) {
    cancel_selected(label, is_window_interactive_request);
}

void cancel_window_native_requests(std::string_view label) { cancel_selected(label, is_window_cancellable_request); }

platform::Result<bool> is_recording_owner(std::string_view recording_id, std::string_view label) {
    auto owners = NALVO_TRY(native::state().owners.lock());
    auto found = owners->find(recording_id);
    return found != owners->end() && found->second == label;
}

// Gives 0 for a label never released, the value release_window_document moves past.
platform::Result<std::uint64_t> document_generation(std::string_view label) {
    auto generations = NALVO_TRY(native::state().generations.lock());
    auto found = generations->find(label);
    return found == generations->end() ? 0 : found->second;
}

// Compares the generation and writes the owner under one hold of the generations lock, so a
// release cannot fall between them. Example: a caller read 0, the window is then released to 1,
// and this returns false without recording anything.
platform::Result<bool> record_owner_if_current(std::string_view recording_id, std::string_view label,
                                               std::uint64_t generation) {
    auto& maps = native::state();
    auto generations = NALVO_TRY(maps.generations.lock());
    auto found = generations->find(label);
    if ((found == generations->end() ? 0 : found->second) != generation) return false;
    auto owners = NALVO_TRY(maps.owners.lock());
    (*owners)[std::string(recording_id)] = std::string(label);
    return true;
}

} // namespace nalvo
