#pragma once
// Shared between the recognizer's own sources; not part of the library's interface.
#include <atomic>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include <speech_runtime/recognizer.hpp>

namespace speech::detail {

// Routes whisper's and ggml's log output to a handler that drops it; installed once per process.
void install_quiet_logs();

// A context from verified model bytes with every context parameter set; "model_load_failed"
// when whisper refuses the bytes.
Outcome<std::shared_ptr<RecognitionContext>> create_recognition_context(std::span<const std::uint8_t> model);

// Steps from the inference state to the joined text of transcribe_window.
Outcome<std::string> run_recognizer(RecognitionContext& context, int threads, std::span<const float> samples,
                                    const std::string& language, const std::atomic<bool>& cancel,
                                    const TranscribeTuning& tuning);

int whisper_vocab_size(const RecognitionContext& context);
bool whisper_multilingual(const RecognitionContext& context);

} // namespace speech::detail
