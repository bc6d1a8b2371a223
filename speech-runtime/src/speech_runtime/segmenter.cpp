/*
 * Cuts a 16 kHz stream into utterances by frame energy. Samples collect in a 320-sample frame;
 * each full frame is judged voiced or silent. Silent frames before speech only feed a pre-roll
 * ring, which is put in front of the first voiced frame. An utterance ends after enough trailing
 * silence, or is split at a length limit with an overlap carried into the next part, which is then
 * marked as a continuation. flush_segmenter ends the stream, and snapshot_utterance copies the
 * audio so far without changing any state.
 */
#include "segmenter.hpp"

#include <algorithm>
#include <cmath>

namespace speech {

// An empty span divides 0 by 0 and gives NaN, which callers treat as silent.
float frame_mean_square(std::span<const float> samples) {
    float sum = -0.0f;
    for (float sample : samples) sum += sample * sample;
    return sum / static_cast<float>(samples.size());
}

std::vector<float> UtteranceSegmenter::pre_roll() const {
    std::vector<float> out;
    out.reserve(pre_roll_size_);
    // Walks the ring from its oldest slot, so the copy is in time order.
    for (std::size_t i = 0; i < pre_roll_size_; ++i) out.push_back(pre_roll_[(pre_roll_start_ + i) % kPreRollSamples]);
    return out;
}

void UtteranceSegmenter::append_pre_roll(std::span<const float> samples) {
    // Only the newest kPreRollSamples can survive, so older input is never copied.
    if (samples.size() >= kPreRollSamples) {
        std::copy(samples.end() - kPreRollSamples, samples.end(), pre_roll_.begin());
        pre_roll_start_ = 0;
        pre_roll_size_ = kPreRollSamples;
        return;
    }
    for (float sample : samples) {
        // When the ring is full, the new sample overwrites the oldest and the start moves on one.
        // Otherwise it goes into the first free slot after the newest.
        if (pre_roll_size_ == kPreRollSamples) {
            pre_roll_[pre_roll_start_] = sample;
            pre_roll_start_ = (pre_roll_start_ + 1) % kPreRollSamples;
        } else {
            pre_roll_[(pre_roll_start_ + pre_roll_size_) % kPreRollSamples] = sample;
            ++pre_roll_size_;
        }
    }
}

Utterance UtteranceSegmenter::take_utterance() {
    Utterance out{std::move(utterance_), continuation_};
    utterance_ = {};
    // The capacity is restored because the move left utterance_ without its buffer. One split
    // length plus a frame covers the most it can hold before a split.
    utterance_.reserve(kSplitSamples + kSegmenterFrameSamples);
    return out;
}

std::optional<Utterance> UtteranceSegmenter::process_frame() {
    const std::span<const float> frame(frame_.data(), frame_size_);
    const bool voiced = frame_mean_square(frame) >= kVoiceThreshold; // NaN compares false: silent
    frame_size_ = 0;

    // Silence outside an utterance never starts one; it only refreshes the pre-roll.
    if (!voiced && utterance_.empty()) {
        append_pre_roll(frame);
        return std::nullopt;
    }
    if (utterance_.empty()) {
        // The first voiced frame opens the utterance behind up to 200 ms of earlier audio, and the
        // ring is then emptied.
        for (std::size_t i = 0; i < pre_roll_size_; ++i)
            utterance_.push_back(pre_roll_[(pre_roll_start_ + i) % kPreRollSamples]);
        pre_roll_start_ = 0;
        pre_roll_size_ = 0;
    }
    new_samples_ += frame.size();
    // Any voiced frame resets the silence count, so only unbroken silence at the tail can end an
    // utterance.
    trailing_silence_ = voiced ? 0 : trailing_silence_ + frame.size();
    utterance_.insert(utterance_.end(), frame.begin(), frame.end());

    // The end check runs before the split check, so a frame that meets both ends the utterance
    // without a split.
    if (trailing_silence_ >= kEndSilenceSamples) {
        Utterance out = take_utterance();
        // The last 200 ms of the finished utterance, which is its trailing silence, becomes the
        // pre-roll for the next one.
        append_pre_roll(std::span<const float>(out.samples).last(std::min(out.samples.size(), kPreRollSamples)));
        trailing_silence_ = 0;
        new_samples_ = 0;
        continuation_ = false;
        return out;
    }
    if (utterance_.size() >= kSplitSamples) {
        Utterance out = take_utterance();
        // Keeps the last 500 ms as the start of the next part. new_samples_ restarts at zero, so
        // the repeated audio alone never counts as new.
        const auto carried = std::span<const float>(out.samples).last(kSplitOverlapSamples);
        utterance_.assign(carried.begin(), carried.end());
        continuation_ = true;
        new_samples_ = 0;
        return out;
    }
    return std::nullopt;
}

std::optional<Utterance> push_segmenter_sample(UtteranceSegmenter& segmenter, float sample) {
    // NaN and infinite samples become 0 before they reach the frame.
    segmenter.frame_[segmenter.frame_size_++] = std::isfinite(sample) ? sample : 0.0f;
    if (segmenter.frame_size_ < kSegmenterFrameSamples) return std::nullopt;
    return segmenter.process_frame();
}

std::optional<Utterance> flush_segmenter(UtteranceSegmenter& segmenter) {
    if (segmenter.frame_size_ > 0) {
        // A partial frame is judged like a full one and may end or split the utterance by itself.
        if (auto out = segmenter.process_frame()) return out;
    }
    if (!segmenter.utterance_.empty() && segmenter.new_samples_ > 0) {
        Utterance out = segmenter.take_utterance();
        segmenter.trailing_silence_ = 0;
        segmenter.new_samples_ = 0;
        segmenter.continuation_ = false;
        return out;
    }
    // What is left is only the overlap carried from a split, which was already emitted.
    segmenter.utterance_.clear();
    return std::nullopt;
}

std::optional<Utterance> snapshot_utterance(const UtteranceSegmenter& segmenter) {
    // Needs at least 1 s of audio that was not yet emitted. The copy includes the partial frame
    // that has not been judged yet.
    if (segmenter.new_samples_ < kSnapshotMinimumSamples) return std::nullopt;
    Utterance out;
    out.samples.reserve(segmenter.utterance_.size() + segmenter.frame_size_);
    out.samples.assign(segmenter.utterance_.begin(), segmenter.utterance_.end());
    out.samples.insert(out.samples.end(), segmenter.frame_.begin(), segmenter.frame_.begin() + segmenter.frame_size_);
    out.continuation = segmenter.continuation_;
    return out;
}

} // namespace speech
