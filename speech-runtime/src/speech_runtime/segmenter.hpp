#pragma once
// Energy-based utterance segmentation of a 16 kHz mono stream. The free functions of audio.hpp
// drive it; one segmenter serves one stream on one thread.
#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "audio.hpp"

namespace speech {

inline constexpr std::size_t kSegmenterFrameSamples = 320;       // 20 ms
inline constexpr float kVoiceThreshold = 4e-6f;                  // mean square of a voiced frame
inline constexpr std::size_t kPreRollSamples = 3'200;            // 200 ms kept before speech
inline constexpr std::uint64_t kEndSilenceSamples = 9'600;       // 600 ms of silence ends an utterance
inline constexpr std::size_t kSplitSamples = 400'000;            // 25 s forces a split
inline constexpr std::size_t kSplitOverlapSamples = 8'000;       // 500 ms repeated after a split
inline constexpr std::uint64_t kSnapshotMinimumSamples = 16'000; // 1 s of new audio before a snapshot

// Mean square of a frame: single precision, in order, from -0.0.
float frame_mean_square(std::span<const float> samples);

class UtteranceSegmenter {
public:
    UtteranceSegmenter() { utterance_.reserve(kSplitSamples + kSegmenterFrameSamples); }

    bool is_in_utterance() const { return !utterance_.empty(); }
    // Copy of the pre-roll, oldest sample first.
    std::vector<float> pre_roll() const;

private:
    friend std::optional<Utterance> push_segmenter_sample(UtteranceSegmenter&, float);
    friend std::optional<Utterance> flush_segmenter(UtteranceSegmenter&);
    friend std::optional<Utterance> snapshot_utterance(const UtteranceSegmenter&);

    std::optional<Utterance> process_frame();
    void append_pre_roll(std::span<const float> samples);
    Utterance take_utterance();

    std::array<float, kSegmenterFrameSamples> frame_{};
    std::size_t frame_size_ = 0;
    // Ring buffer: pre_roll_start_ is the oldest sample.
    std::array<float, kPreRollSamples> pre_roll_{};
    std::size_t pre_roll_start_ = 0;
    std::size_t pre_roll_size_ = 0;
    std::vector<float> utterance_;
    std::uint64_t trailing_silence_ = 0;
    std::uint64_t new_samples_ = 0;
    bool continuation_ = false;
};

} // namespace speech
