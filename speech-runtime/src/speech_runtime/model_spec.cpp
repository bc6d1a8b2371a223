// The shipped model's form, where it lives, the process-wide engine slot and the thread rule:
// what the shell needs without loading the recognizer.
#include <memory>

#include "recognizer.hpp"

namespace speech {

const ModelSpec& production_model_spec() {
    static const ModelSpec model_spec{
        "ggml-base-q5_1.bin", 59707625, "422f1ae452ade6f30a004d7e5c6a43195e4433bc370bf23fac9cc591f01a8898", 51865, true,
    };
    return model_spec;
}

std::shared_ptr<SpeechEngine> shared_speech_engine() {
    static const std::shared_ptr<SpeechEngine> engine = std::make_shared<SpeechEngine>();
    return engine;
}

std::filesystem::path speech_model_path(const std::filesystem::path& resource_dir, const ModelSpec& model_spec) {
    return resource_dir / "speech" / model_spec.file_name;
}

int inference_thread_count(long usable) {
    if (usable <= 1) return 1;
    return usable - 1 < 4 ? static_cast<int>(usable - 1) : 4;
}

} // namespace speech
