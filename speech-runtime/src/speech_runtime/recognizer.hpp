#pragma once
// The speech model, its verification and loading, and window transcription over whisper.cpp.
// Thread safety: verification and loading are safe from any thread; a RecognitionContext may be
// used by one transcribe_window call at a time (the engine's lock serialises them).
#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <platform/mutex.hpp>

struct whisper_context;

namespace speech {

// Failures are snake_case codes ("repair_required", "cancelled", ...).
template <class T>
using Outcome = std::expected<T, std::string>;

// What a model file must be; production passes production_model_spec(), tests their own.
struct ModelSpec {
    std::string file_name;      // "ggml-base-q5_1.bin"
    std::uint64_t size = 0;     // exact size in bytes
    std::string sha256_hex;     // 64 lower-case hex digits
    int vocab = 51865;          // required vocabulary size
    bool multilingual = true;   // required multilingual flag
};
const ModelSpec& production_model_spec();

// Owns one whisper context; freed when the last holder lets go.
class RecognitionContext : public std::enable_shared_from_this<RecognitionContext> {
public:
    // Takes ownership of a context that whisper created.
    explicit RecognitionContext(whisper_context* context) noexcept;
    ~RecognitionContext();
    RecognitionContext(const RecognitionContext&) = delete;
    RecognitionContext& operator=(const RecognitionContext&) = delete;

    whisper_context* get() const noexcept { return context_; }

private:
    whisper_context* context_;
};

struct LoadedSpeechModel {
    std::shared_ptr<RecognitionContext> context;
    int threads = 1;
};

// The process-wide slot of the loaded model.
struct SpeechEngineSlot {
    std::shared_ptr<RecognitionContext> context;
    int threads = 1;
};
using SpeechEngine = platform::Mutex<SpeechEngineSlot>;
std::shared_ptr<SpeechEngine> shared_speech_engine();

// resource_dir / "speech" / model_spec.file_name
std::filesystem::path speech_model_path(const std::filesystem::path& resource_dir,
                                        const ModelSpec& model_spec = production_model_spec());
Outcome<void> verify_speech_model(const std::filesystem::path& path,
                                  const ModelSpec& model_spec = production_model_spec());
// First call verifies and remembers; later calls answer the remembered outcome.
bool check_speech_model_once(const std::filesystem::path& path, const ModelSpec& model_spec = production_model_spec());
// SHA-256 of a file's bytes as 64 lower-case hex digits ("repair_required" when unreadable), for
// building a ModelSpec of a file at hand.
Outcome<std::string> sha256_file_hex(const std::filesystem::path& path);
Outcome<LoadedSpeechModel> load_speech_model(const std::filesystem::path& path,
                                             const ModelSpec& model_spec = production_model_spec());

// n usable processors -> inference threads (n - 1, clamped to 1..4; unknown -> 1)
int inference_thread_count(long usable_processors);

Outcome<std::string> normalize_speech_language(std::string_view locale);
// Codes of whisper language identifiers 0..98 in identifier order.
std::vector<std::string> supported_speech_locales();

Outcome<std::string> transcribe_window(RecognitionContext& context, int threads, std::span<const float> samples,
                                       std::string_view locale, const std::atomic<bool>& cancel);

// Test knobs for transcribe_window; production passes none (the overload above).
struct TranscribeTuning {
    int max_tokens = 0;                     // > 0: cap on tokens per segment, for random decoders
    std::function<void()> before_inference;  // runs once the recognizer is about to start
    std::function<void()> after_inference;   // runs as soon as whisper has returned
};
Outcome<std::string> transcribe_window(RecognitionContext& context, int threads, std::span<const float> samples,
                                       std::string_view locale, const std::atomic<bool>& cancel,
                                       const TranscribeTuning& tuning);

// Segment texts joined as whisper gives them (malformed UTF-8 becomes U+FFFD), trimmed of
// Unicode white space; a null text is "invalid_result".
Outcome<std::string> join_segment_texts(std::span<const char* const> texts);
// The abort callback handed to whisper: the current value of the cancel flag.
bool recognition_abort_requested(void* cancel_flag);

// Version text of the runtime: two name/version pairs joined by "/".
std::string speech_runtime_version();

} // namespace speech
