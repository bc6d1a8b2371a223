/*
 * Averages each group of interleaved channel samples into one mono sample and appends it to the
 * output. mono_mix wraps this to return a fresh vector.
 */
#include "audio.hpp"

namespace speech {

void mono_mix_into(std::span<const float> interleaved, unsigned channels, std::vector<float>& out) {
    // With zero channels nothing is appended.
    if (channels == 0) return;
    // A trailing partial group is dropped: 7 stereo samples give 3 outputs.
    const std::size_t groups = interleaved.size() / channels;
    const float divisor = static_cast<float>(channels);
    out.reserve(out.size() + groups);
    const float* sample = interleaved.data();
    if (channels == 1) {
        // -0.0 + x is x for every x, so the mono case is a plain copy.
        out.insert(out.end(), sample, sample + groups);
        return;
    }
    for (std::size_t group = 0; group < groups; ++group) {
        // For example, stereo 0.5 and -0.25 give 0.125.
        float sum = -0.0f;
        for (unsigned channel = 0; channel < channels; ++channel) sum += *sample++;
        out.push_back(sum / divisor);
    }
}

std::vector<float> mono_mix(std::span<const float> interleaved, unsigned channels) {
    std::vector<float> out;
    mono_mix_into(interleaved, channels, out);
    return out;
}

} // namespace speech
