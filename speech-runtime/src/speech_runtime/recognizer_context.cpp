// The one place that owns whisper's handles: the context, inference states and the log hooks.
#include <memory>
#include <mutex>

#include <whisper.h>

#include "codes.hpp"
#include "recognizer_internal.hpp"

namespace speech {

// Takes ownership of whisper's context; the destructor frees it. A null context is allowed and is
// never freed.
RecognitionContext::RecognitionContext(whisper_context* context) noexcept : context_(context) {}

RecognitionContext::~RecognitionContext() {
    if (context_) whisper_free(context_);
}

// Abort hook for whisper. cancel_flag must point to a std::atomic<bool>, and returning true asks
// whisper to stop.
bool recognition_abort_requested(void* cancel_flag) {
    return static_cast<const std::atomic<bool>*>(cancel_flag)->load();
}

namespace detail {
namespace {

void discard_log(ggml_log_level, const char*, void*) {}

// Lets unique_ptr free a state through whisper, so every return path of run_recognizer releases
// it.
struct StateDeleter {
    void operator()(whisper_state* state) const noexcept { whisper_free_state(state); }
};
using InferenceState = std::unique_ptr<whisper_state, StateDeleter>;

} // namespace

void install_quiet_logs() {
    static std::once_flag once;
    // call_once sets the hooks once, even when several threads call this first at the same time.
    std::call_once(once, [] {
        whisper_log_set(discard_log, nullptr);
        ggml_log_set(discard_log, nullptr);
    });
}

// Only reads the model bytes. The result is made with make_shared so that run_recognizer's
// weak_from_this can lock it.
Outcome<std::shared_ptr<RecognitionContext>> create_recognition_context(std::span<const std::uint8_t> model) {
    install_quiet_logs();
    // Every field is set here rather than taken from whisper's defaults, which turn the GPU and
    // flash attention on.
    whisper_context_params params{};
    params.use_gpu = false;
    params.flash_attn = false;
    params.gpu_device = 0;
    params.dtw_token_timestamps = false;
    params.dtw_aheads_preset = WHISPER_AHEADS_NONE;
    params.dtw_n_top = -1;
    params.dtw_aheads = whisper_aheads{0, nullptr};
    params.dtw_mem_size = 134217728;
    // whisper only reads the buffer while it copies the tensors out.
    whisper_context* raw =
        whisper_init_from_buffer_with_params_no_state(const_cast<std::uint8_t*>(model.data()), model.size(), params);
    // whisper returns null for bytes it refuses, and that becomes model_load_failed.
    if (!raw) return fail(Code::model_load_failed);
    return std::make_shared<RecognitionContext>(raw);
}

int whisper_vocab_size(const RecognitionContext& context) { return whisper_n_vocab(context.get()); }
bool whisper_multilingual(const RecognitionContext& context) { return whisper_is_multilingual(context.get()) != 0; }

Outcome<std::string> run_recognizer(RecognitionContext& context, int threads, std::span<const float> samples,
                                    const std::string& language, const std::atomic<bool>& cancel,
                                    const TranscribeTuning& tuning) {
    install_quiet_logs();
    // Greedy decoding with one candidate gives a single decode pass per window.
    whisper_full_params params = whisper_full_default_params(WHISPER_SAMPLING_GREEDY);
    params.greedy.best_of = 1;
    params.n_threads = threads;
    params.translate = false;
    params.no_context = true;
    params.print_special = false;
    params.print_progress = false;
    params.print_realtime = false;
    params.print_timestamps = false;
    // This points into the caller's string, which stays alive until whisper_full_with_state
    // returns.
    params.language = language.c_str();
    params.abort_callback = recognition_abort_requested;
    // The const_cast is needed only because whisper's user data is void*; the hook only loads the
    // flag.
    params.abort_callback_user_data = const_cast<std::atomic<bool>*>(&cancel);
    // Zero or a negative value keeps whisper's default token limit.
    if (tuning.max_tokens > 0) params.max_tokens = tuning.max_tokens;

    // The context must outlive the state even if its other holders let go meanwhile.
    const std::shared_ptr<RecognitionContext> hold = context.weak_from_this().lock();
    // The hooks bracket inference. after_inference runs whether or not whisper succeeds, but not
    // when the state cannot be created.
    if (tuning.before_inference) tuning.before_inference();
    InferenceState state(whisper_init_state(context.get()));
    if (!state) return fail(Code::inference_failed);

    const int rc =
        whisper_full_with_state(context.get(), state.get(), params, samples.data(), static_cast<int>(samples.size()));
    if (tuning.after_inference) tuning.after_inference();
    // A failure seen while cancel is set counts as cancelled, whatever made whisper stop.
    if (rc != 0)
        return std::unexpected<std::string>(cancel.load() ? code_text(Code::cancelled)
                                                          : code_text(Code::inference_failed));

    const int segments = whisper_full_n_segments_from_state(state.get());
    std::vector<const char*> texts;
    // A negative segment count reserves nothing and the loop does not run, so the result is empty.
    texts.reserve(segments > 0 ? static_cast<std::size_t>(segments) : 0);
    for (int i = 0; i < segments; ++i) texts.push_back(whisper_full_get_segment_text_from_state(state.get(), i));
    // A null segment text makes the join fail with invalid_result.
    return join_segment_texts(texts);
}

} // namespace detail
} // namespace speech
