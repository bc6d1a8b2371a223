#pragma once
// The speech runtime as the shell sees it: loaded from libnalvo-speech.so beside the executable
// on first use, so the window process maps no recognizer, FFmpeg or PulseAudio until speech is
// asked for. A module that is missing or broken makes every function answer "repair_required"
// (or nothing), as a damaged installation does; the shell keeps running. Safe from any thread.
#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <platform/audio_capture.hpp>
#include <speech_runtime/module.hpp>

namespace nalvo::windows_speech {

// Null when the module cannot be loaded; the first call loads it, later calls answer the same.
const speech::SpeechModule* speech_module();

// Loads the module at path; the text says why it could not (for the diagnostic line).
speech::Outcome<const speech::SpeechModule*> load_speech_module(const std::filesystem::path& path);

// The module's functions; "repair_required" when there is no module.
speech::Outcome<std::string> normalize_speech_language(std::string_view locale);
speech::Outcome<speech::LoadedSpeechModel> load_speech_model(const std::filesystem::path& path,
                                                             const speech::ModelSpec& model_spec);
speech::Outcome<std::string> transcribe_window(speech::RecognitionContext& context, int threads,
                                               std::span<const float> samples, std::string_view locale,
                                               const std::atomic<bool>& cancel, const speech::TranscribeTuning& tuning);
speech::Outcome<std::string> transcribe_audio_file(speech::RecognitionContext& context, int threads,
                                                   const std::filesystem::path& path, std::string_view locale,
                                                   const std::atomic<bool>& cancel,
                                                   const std::function<void(double processed_seconds)>& progress);

// The microphone host of the real desktop, loading the module when a device is first asked for;
// without a module there is no device.
std::shared_ptr<platform::AudioCaptureHost> module_capture_host();

namespace testing {
// In place of loading: the module a test build links in, or null for a missing module.
void use_speech_module(const speech::SpeechModule* module);
} // namespace testing

} // namespace nalvo::windows_speech
