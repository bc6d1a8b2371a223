#pragma once
// Audio conditioning shared by live capture and file transcription: mono mix, resampling to
// 16 kHz, utterance segmentation and transcript stitching. Pure, single-threaded state.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace speech {

struct Utterance {
    std::vector<float> samples;  // 16 kHz mono
    bool continuation = false;   // first 8,000 samples repeat the end of the previous utterance
};

std::vector<float> mono_mix(std::span<const float> interleaved, unsigned channels);
// The same mix, appended to out (no allocation when out has room).
void mono_mix_into(std::span<const float> interleaved, unsigned channels, std::vector<float>& out);

struct AveragingResampler {
    explicit AveragingResampler(std::uint32_t input_rate) : input_rate(input_rate) {}
    std::uint64_t phase = 0;
    double sum = 0.0;
    std::uint32_t input_rate;
    std::uint32_t count = 0;
};
void push_resampler_sample(AveragingResampler& resampler, float sample, std::vector<float>& out);
void flush_resampler(AveragingResampler& resampler, std::vector<float>& out);

class UtteranceSegmenter;  // defined in segmenter.hpp
std::optional<Utterance> push_segmenter_sample(UtteranceSegmenter& segmenter, float sample);
std::optional<Utterance> flush_segmenter(UtteranceSegmenter& segmenter);
std::optional<Utterance> snapshot_utterance(const UtteranceSegmenter& segmenter);

void append_transcript_text(std::string& transcript, std::string_view text);
void stitch_transcript(std::string& transcript, std::string_view window_text, bool continuation);

} // namespace speech
