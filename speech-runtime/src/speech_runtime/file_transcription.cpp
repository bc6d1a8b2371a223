/*
 * Binds the file pipeline to the loaded speech model. Each utterance goes to transcribe_window,
 * and the lambda captures context, threads, locale and cancel by reference for the call's
 * duration.
 */
#include "file_transcription.hpp"

#include "file_pipeline.hpp"

namespace speech {

Outcome<std::string> transcribe_audio_file(RecognitionContext& context, int threads, const std::filesystem::path& path,
                                           std::string_view locale, const std::atomic<bool>& cancel,
                                           const std::function<void(double processed_seconds)>& progress) {
    const WindowTranscriber transcribe = [&](std::span<const float> samples) {
        return transcribe_window(context, threads, samples, locale, cancel);
    };
    return transcribe_file_with(path, cancel, progress, transcribe);
}

} // namespace speech
