// transcribe_window: the checks that keep a window away from the recognizer, in their order.
// Built with -ffp-contract=off and without fast-math: the silence gate's sum is specified to the bit.
#include "codes.hpp"
#include "recognizer_internal.hpp"

namespace speech {
namespace {

constexpr std::size_t kWindowCapacity = 416000;  // 26 s at 16 kHz
constexpr float kSilenceMeanSquare = 4e-6f;

bool is_silent(std::span<const float> samples) {
    float sum = -0.0f;
    for (const float sample : samples) sum += sample * sample;
    const float mean = sum / static_cast<float>(samples.size());
    // NaN compares false: a window that is not a number is not silence.
    return mean < kSilenceMeanSquare;
}

} // namespace

Outcome<std::string> transcribe_window(RecognitionContext& context, int threads, std::span<const float> samples,
                                       std::string_view locale, const std::atomic<bool>& cancel) {
    return transcribe_window(context, threads, samples, locale, cancel, TranscribeTuning{});
}

Outcome<std::string> transcribe_window(RecognitionContext& context, int threads, std::span<const float> samples,
                                       std::string_view locale, const std::atomic<bool>& cancel,
                                       const TranscribeTuning& tuning) {
    if (samples.size() > kWindowCapacity) return fail(Code::capacity);
    auto language = normalize_speech_language(locale);
    if (!language) return std::unexpected<std::string>(std::move(language).error());
    if (cancel.load()) return fail(Code::cancelled);
    if (samples.empty() || is_silent(samples)) return std::string();
    return detail::run_recognizer(context, threads, samples, *language, cancel, tuning);
}

} // namespace speech
