/*
 * Brings any input rate down to 16 kHz by averaging. Each input sample adds to a running sum and
 * moves a phase forward by 16000. Once the phase reaches the input rate, the average is emitted
 * once for each whole input period the phase holds, and that period is taken off the phase.
 */
#include "audio.hpp"

namespace speech {

namespace {
constexpr std::uint64_t kOutputRate = 16'000;
}

void push_resampler_sample(AveragingResampler& resampler, float sample, std::vector<float>& out) {
    resampler.sum += static_cast<double>(sample);
    resampler.count += 1;
    // At 48 kHz the phase goes 16000, 32000, 48000, so one average of three samples comes out. At
    // 8 kHz each sample brings the phase to 16000 and comes out twice.
    resampler.phase += kOutputRate;
    // A zero rate would never let the phase fall below it; such a stream only accumulates.
    if (resampler.input_rate == 0 || resampler.phase < resampler.input_rate) return;
    const float average = static_cast<float>(resampler.sum / static_cast<double>(resampler.count));
    while (resampler.phase >= resampler.input_rate) {
        out.push_back(average);
        resampler.phase -= resampler.input_rate;
    }
    resampler.sum = 0.0;
    resampler.count = 0;
}

// Emits the average of the samples still pending, so no input is lost at the end of a stream. The
// phase is kept, and nothing is emitted when no sample is pending.
void flush_resampler(AveragingResampler& resampler, std::vector<float>& out) {
    if (resampler.count == 0) return;
    out.push_back(static_cast<float>(resampler.sum / static_cast<double>(resampler.count)));
    resampler.sum = 0.0;
    resampler.count = 0;
}

} // namespace speech
