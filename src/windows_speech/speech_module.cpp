#include "windows_speech/speech_module.hpp"

#include <cstdio>
#include <mutex>
#include <optional>
#include <system_error>

#include <dlfcn.h>

#include <speech_runtime/codes.hpp>

namespace nalvo::windows_speech {

using speech::Code;

namespace {

using speech::Outcome;

std::unexpected<std::string> repair_required() { return fail(Code::repair_required); }

struct ModuleSlot {
    std::mutex lock;
    std::optional<const speech::SpeechModule*> module;  // empty: not tried yet
};

ModuleSlot& module_slot() {
    static ModuleSlot slot;
    return slot;
}

std::filesystem::path module_path() {
    std::error_code error;
    const auto executable = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error) return speech::kSpeechModuleFile;
    return executable.parent_path() / speech::kSpeechModuleFile;
}

class ModuleCaptureHost final : public platform::AudioCaptureHost {
public:
    std::shared_ptr<platform::CaptureDevice> default_input_device() override {
        const auto* module = speech_module();
        if (!module) return nullptr;
        return module->capture_host()->default_input_device();
    }
};

} // namespace

Outcome<const speech::SpeechModule*> load_speech_module(const std::filesystem::path& path) {
    // Never closed: models, contexts and capture hosts made by the module live in its code.
    void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        const char* why = ::dlerror();
        return std::unexpected<std::string>(why ? why : "cannot be loaded");
    }
    auto entry = reinterpret_cast<speech::SpeechModuleEntry>(::dlsym(handle, speech::kSpeechModuleEntry));
    if (!entry) return std::unexpected<std::string>(path.string() + ": no module entry");
    const auto* module = entry(speech::kSpeechModuleInterface);
    if (!module) return std::unexpected<std::string>(path.string() + ": built for another shell");
    return module;
}

const speech::SpeechModule* speech_module() {
    auto& slot = module_slot();
    std::lock_guard guard(slot.lock);
    if (!slot.module) {
        auto loaded = load_speech_module(module_path());
        if (!loaded) std::fprintf(stderr, "[Nalvo native] speech module unavailable: %s\n", loaded.error().c_str());
        slot.module = loaded.value_or(nullptr);
    }
    return *slot.module;
}

Outcome<std::string> normalize_speech_language(std::string_view locale) {
    const auto* module = speech_module();
    if (!module) return repair_required();
    return module->normalize_language(locale);
}

Outcome<speech::LoadedSpeechModel> load_speech_model(const std::filesystem::path& path, const speech::ModelSpec& model_spec) {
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
void use_speech_module(const speech::SpeechModule* module) {
    auto& slot = module_slot();
    std::lock_guard guard(slot.lock);
    slot.module = module;
}
} // namespace testing

} // namespace nalvo::windows_speech
