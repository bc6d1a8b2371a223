/*
 * Forwards the shell's speech calls to a module that is loaded once, on demand, from beside the
 * executable. module_slot holds the loaded module. Each forwarding function asks speech_module for
 * it, answers repair_required when it is null, and otherwise passes every argument through
 * unchanged. ModuleCaptureHost does the same for the microphone, and testing::use_speech_module
 * swaps the module held by the slot.
 */
#include "windows_speech/speech_module.hpp"

#include <platform/module.hpp>

#include <speech_runtime/codes.hpp>

namespace nalvo::windows_speech {

using speech::Code;

namespace {

using speech::Outcome;

// Wraps the repair_required code as the error side of an Outcome, which is the answer of every
// forwarder when there is no module.
std::unexpected<std::string> repair_required() { return fail(Code::repair_required); }

constexpr platform::modules::ModuleFile kSpeechModule{"speech", speech::kSpeechModuleFile, speech::kSpeechModuleEntry,
                                                      speech::kSpeechModuleInterface};

// The function-local static is built on the first call, and its loading lambda runs when the slot
// is first read rather than when the shell starts.
platform::modules::ModuleSlot<speech::SpeechModule>& module_slot() {
    static platform::modules::ModuleSlot<speech::SpeechModule> slot(
        [] { return platform::modules::load_module_beside_executable<speech::SpeechModule>(kSpeechModule); });
    return slot;
}

// The module is looked up on each call, so this host can be created before any module loads;
// without a module it offers no device.
class ModuleCaptureHost final : public platform::AudioCaptureHost {
public:
    std::shared_ptr<platform::CaptureDevice> default_input_device() override {
        const auto* module = speech_module();
        if (!module) return nullptr;
        return module->capture_host()->default_input_device();
    }
};

} // namespace

// Loads from an explicit path through load_module, not through module_slot, so the module that
// speech_module answers is left as it was.
Outcome<const speech::SpeechModule*> load_speech_module(const std::filesystem::path& path) {
    return platform::modules::load_module<speech::SpeechModule>(path, kSpeechModule);
}

const speech::SpeechModule* speech_module() { return module_slot().get(); }

Outcome<std::string> normalize_speech_language(std::string_view locale) {
    const auto* module = speech_module();
    if (!module) return repair_required();
    return module->normalize_language(locale);
}

Outcome<speech::LoadedSpeechModel> load_speech_model(const std::filesystem::path& path,
                                                     const speech::ModelSpec& model_spec) {
    const auto* module = speech_module();
    if (!module) return repair_required();
    return module->load_model(path, model_spec);
}

Outcome<std::string> transcribe_window(speech::RecognitionContext& context, int threads, std::span<const float> samples,
                                       std::string_view locale, const std::atomic<bool>& cancel,
                                       const speech::TranscribeTuning& tuning) {
    const auto* module = speech_module();
    if (!module) return repair_required();
    return module->transcribe_window(context, threads, samples, locale, cancel, tuning);
}

Outcome<std::string> transcribe_audio_file(speech::RecognitionContext& context, int threads,
                                           const std::filesystem::path& path, std::string_view locale,
                                           const std::atomic<bool>& cancel,
                                           const std::function<void(double)>& progress) {
    const auto* module = speech_module();
    if (!module) return repair_required();
    return module->transcribe_file(context, threads, path, locale, cancel, progress);
}

std::shared_ptr<platform::AudioCaptureHost> module_capture_host() { return std::make_shared<ModuleCaptureHost>(); }

namespace testing {
// Passing null makes every forwarder answer repair_required and makes the capture host offer no
// device from then on.
void use_speech_module(const speech::SpeechModule* module) { module_slot().replace(module); }
} // namespace testing

} // namespace nalvo::windows_speech
