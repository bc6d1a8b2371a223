#pragma once
// Transcription of a stored audio file with the loaded speech model.
#include <atomic>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "recognizer.hpp"

namespace speech {

// Decodes, segments and transcribes the whole file and answers the stitched transcript, or a
// code ("invalid_audio", "unsupported_format", "unsupported_codec", "decode_failed",
// "unsupported_audio", "changing_sample_rate", "duration_limit", "cancelled", or one of
// transcribe_window's). progress, when not empty, gets the seconds processed after every
// utterance and once at the end; it runs on the calling thread.
Outcome<std::string> transcribe_audio_file(RecognitionContext& context, int threads, const std::filesystem::path& path,
                                           std::string_view locale, const std::atomic<bool>& cancel,
                                           const std::function<void(double processed_seconds)>& progress);

} // namespace speech
