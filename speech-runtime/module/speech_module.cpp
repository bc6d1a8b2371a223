// The speech runtime behind the module interface: the library's own functions, unchanged.
#include <speech_runtime/file_transcription.hpp>
#include <speech_runtime/module.hpp>

#include <platform/audio/pulse_capture.hpp>

namespace speech {
namespace {

// Each override forwards its arguments unchanged to the runtime's free function and returns its
// result, so the module keeps no state of its own beyond the capture host.
class RuntimeModule final : public SpeechModule {
public:
    std::string runtime_version() const override { return speech_runtime_version(); }
    Outcome<std::string> normalize_language(std::string_view locale) const override {
        return normalize_speech_language(locale);
    }
    std::vector<std::string> supported_locales() const override { return supported_speech_locales(); }
    bool check_model_once(const std::filesystem::path& path, const ModelSpec& model_spec) const override {
        return check_speech_model_once(path, model_spec);
    }
    Outcome<LoadedSpeechModel> load_model(const std::filesystem::path& path,
                                          const ModelSpec& model_spec) const override {
        return load_speech_model(path, model_spec);
    }
    Outcome<std::string> transcribe_window(RecognitionContext& context, int threads, std::span<const float> samples,
                                           std::string_view locale, const std::atomic<bool>& cancel,
                                           const TranscribeTuning& tuning) const override {
        return speech::transcribe_window(context, threads, samples, locale, cancel, tuning);
    }
    Outcome<std::string> transcribe_file(RecognitionContext& context, int threads, const std::filesystem::path& path,
                                         std::string_view locale, const std::atomic<bool>& cancel,
                                         const std::function<void(double)>& progress) const override {
        return transcribe_audio_file(context, threads, path, locale, cancel, progress);
    }
    // One PulseCaptureHost is created on the first call, and every later caller gets the same
    // shared instance; the initialisation of the static is thread-safe.
    std::shared_ptr<platform::AudioCaptureHost> capture_host() const override {
        static const std::shared_ptr<platform::AudioCaptureHost> host =
            std::make_shared<platform::audio::PulseCaptureHost>();
        return host;
    }
};

} // namespace

// The module is a single static instance built on first use and living until the program ends, so
// the returned reference stays valid.
const SpeechModule& linked_speech_module() {
    static const RuntimeModule module;
    return module;
}

} // namespace speech
