#pragma once
// The speech runtime as a module of its own (libnalvo-speech.so beside the executable), so that
// the window process maps whisper, FFmpeg and PulseAudio only once speech is used. The shell and
// the module are built together by one compiler, so the interface is an abstract class whose
// functions are those of recognizer.hpp and file_transcription.hpp; the module is never unloaded,
// so contexts and hosts it made may live as long as the process.
#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <platform/audio_capture.hpp>

#include "recognizer.hpp"

namespace speech {

class SpeechModule {
public:
    virtual ~SpeechModule() = default;

    virtual std::string runtime_version() const = 0;
    virtual Outcome<std::string> normalize_language(std::string_view locale) const = 0;
    virtual std::vector<std::string> supported_locales() const = 0;
    virtual bool check_model_once(const std::filesystem::path& path, const ModelSpec& model_spec) const = 0;
    virtual Outcome<LoadedSpeechModel> load_model(const std::filesystem::path& path,
                                                  const ModelSpec& model_spec) const = 0;
    virtual Outcome<std::string> transcribe_window(RecognitionContext& context, int threads,
                                                   std::span<const float> samples, std::string_view locale,
                                                   const std::atomic<bool>& cancel,
                                                   const TranscribeTuning& tuning) const = 0;
    virtual Outcome<std::string> transcribe_file(
        RecognitionContext& context, int threads, const std::filesystem::path& path, std::string_view locale,
        const std::atomic<bool>& cancel, const std::function<void(double processed_seconds)>& progress) const = 0;
    // The microphone of the real desktop (PulseAudio); one host for the life of the process.
    virtual std::shared_ptr<platform::AudioCaptureHost> capture_host() const = 0;
};

// The one symbol the module exports. A module built for another interface answers null.
inline constexpr int kSpeechModuleInterface = 1;
inline constexpr const char* kSpeechModuleEntry = "nalvo_speech_module";
inline constexpr const char* kSpeechModuleFile = "libnalvo-speech.so";
using SpeechModuleEntry = const SpeechModule* (*)(int interface_version);

// The module's implementation, for builds that link it in place of loading it (tests).
const SpeechModule& linked_speech_module();

} // namespace speech
