/*
 * Tests for the utterance segmenter, which labels each frame of kFrame samples voiced or silent by
 * its mean square against kVoiceThreshold. While the audio is silent it keeps the latest
 * kPreRollSamples as pre-roll. A voiced frame starts an utterance, and the utterance is emitted
 * once 30 silent frames in a row have followed. Speech that reaches 400,000 samples is split, and
 * the last 8,000 samples carry over into a continuation. flush_segmenter returns whatever
 * utterance is pending, at most once, and snapshot_utterance copies the buffered utterance without
 * changing any state.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <vector>

#include <speech_runtime/segmenter.hpp>

namespace {

using speech::Utterance;
using speech::UtteranceSegmenter;

// The sample counts in these tests assume 320 samples per frame; for example, 29 frames make 9,280
// samples.
constexpr std::size_t kFrame = speech::kSegmenterFrameSamples;

// Quiet samples that are still distinguishable: mean square far below the threshold.
std::vector<float> silent_frame(float tag = 0.0f) {
    // Samples rise by 1e-6 per position, up to 3.19e-4, so the mean square stays near 1e-7 even
    // with the largest tag. The tag shifts the whole frame so that separate frames can be told
    // apart in the pre-roll.
    std::vector<float> frame(kFrame);
    for (std::size_t i = 0; i < kFrame; ++i) frame[i] = tag + static_cast<float>(i) * 1e-6f;
    return frame;
}
// A constant level of 0.01 gives a mean square of 1e-4.
std::vector<float> voiced_frame(float level = 0.01f) { return std::vector<float>(kFrame, level); }

// Feeds samples and collects whatever is emitted.
std::vector<Utterance> feed(UtteranceSegmenter& segmenter, const std::vector<float>& samples) {
    std::vector<Utterance> out;
    for (float sample : samples)
        if (auto utterance = speech::push_segmenter_sample(segmenter, sample)) out.push_back(std::move(*utterance));
    return out;
}
std::vector<Utterance> feed_frames(UtteranceSegmenter& segmenter, const std::vector<float>& frame, std::size_t count) {
    std::vector<Utterance> out;
    for (std::size_t i = 0; i < count; ++i)
        for (Utterance& u : feed(segmenter, frame)) out.push_back(std::move(u));
    return out;
}

// 40 silent frames make 12,800 samples, more than the pre-roll holds, so only the most recent ones
// should remain. The flush returns nothing because no utterance ever started.
TEST(Segmenter, SilenceNeverEmitsAndKeepsTheLatestPreRoll) {
    UtteranceSegmenter segmenter;
    std::vector<float> heard;
    for (int i = 0; i < 40; ++i) {
        const std::vector<float> frame = silent_frame(static_cast<float>(i) * 1e-5f);
        EXPECT_TRUE(feed(segmenter, frame).empty());
        heard.insert(heard.end(), frame.begin(), frame.end());
    }
    EXPECT_EQ(segmenter.pre_roll(), std::vector<float>(heard.end() - speech::kPreRollSamples, heard.end()));
    EXPECT_FALSE(speech::flush_segmenter(segmenter));
}

// 10 silent frames fill the 3,200-sample pre-roll exactly. The emitted utterance is that pre-roll,
// one voiced frame and 30 silent frames (9,600 samples), in that order.
TEST(Segmenter, UtteranceEndsWithTheThirtiethSilentFrame) {
    UtteranceSegmenter segmenter;
    feed_frames(segmenter, silent_frame(), 10);
    const std::vector<float> pre_roll = segmenter.pre_roll();
    ASSERT_EQ(pre_roll.size(), 3'200u);
    EXPECT_TRUE(feed_frames(segmenter, voiced_frame(), 1).empty());
    EXPECT_TRUE(segmenter.is_in_utterance());
    EXPECT_TRUE(feed_frames(segmenter, silent_frame(), 29).empty()); // 9,280 silent samples: not yet
    const std::vector<Utterance> out = feed_frames(segmenter, silent_frame(), 1);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].samples.size(), 3'200u + 320u + 9'600u);
    EXPECT_FALSE(out[0].continuation);
    EXPECT_TRUE(std::equal(pre_roll.begin(), pre_roll.end(), out[0].samples.begin()));
    EXPECT_FALSE(segmenter.is_in_utterance());
    // The end of the emitted utterance becomes the next pre-roll.
    EXPECT_EQ(segmenter.pre_roll(), std::vector<float>(out[0].samples.end() - 3'200, out[0].samples.end()));
    EXPECT_FALSE(speech::flush_segmenter(segmenter));
}

TEST(Segmenter, ThresholdIsInclusive) {
    // 32 equal samples and 288 zeros: these two levels give a single-precision mean square of
    // exactly the threshold and of the float just below it.
    const auto frame = [](float level) {
        std::vector<float> samples(kFrame, 0.0f);
        std::fill_n(samples.begin(), 32, level);
        return samples;
    };
    const struct {
        float level;
        float mean_square;
        bool voiced;
    } rows[] = {
        {0x1.9e7c7p-8f, speech::kVoiceThreshold, true},
        {0x1.9e7c6ep-8f, std::nextafter(speech::kVoiceThreshold, 0.0f), false},
    };
    for (const auto& row : rows) {
        const auto samples = frame(row.level);
        // Checking the arithmetic first means a mismatch below comes from the comparison, not from
        // how the levels round. With 32 of 320 samples set, the mean square is level squared
        // divided by 10.
        ASSERT_EQ(speech::frame_mean_square(samples), row.mean_square) << row.level;
        UtteranceSegmenter segmenter;
        feed(segmenter, samples);
        // A frame whose mean square is exactly the threshold counts as voiced, so the comparison
        // is greater-than-or-equal.
        EXPECT_EQ(segmenter.is_in_utterance(), row.voiced) << row.level;
    }
}

// A voiced frame after 29 silent ones restarts the silence count, so no utterance is emitted until
// 30 more silent frames arrive. The result then holds the pre-roll, 1 voiced frame, 29 silent
// frames, 1 voiced frame and 30 silent frames.
TEST(Segmenter, VoicedFrameInTheTrailingSilenceKeepsOneUtterance) {
    UtteranceSegmenter segmenter;
    feed_frames(segmenter, silent_frame(), 10);
    feed_frames(segmenter, voiced_frame(), 1);
    EXPECT_TRUE(feed_frames(segmenter, silent_frame(), 29).empty());
    EXPECT_TRUE(feed_frames(segmenter, voiced_frame(), 1).empty());
    EXPECT_TRUE(feed_frames(segmenter, silent_frame(), 29).empty());
    const std::vector<Utterance> out = feed_frames(segmenter, silent_frame(), 1);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].samples.size(), 3'200u + 320u + 29u * 320u + 320u + 9'600u);
}

TEST(Segmenter, LongSpeechSplitsWithOverlapAndFlushRules) {
    // Both cases run the same split; they differ only in whether one voiced frame follows the
    // second split before the flush.
    for (const std::size_t frames_after_split : {0u, 1u}) {
        UtteranceSegmenter segmenter;
        feed_frames(segmenter, silent_frame(), 10);
        std::vector<float> speech(kFrame);
        std::vector<Utterance> out;
        // Distinct voiced values so the overlap can be checked.
        for (std::size_t frame = 0; out.size() < 2; ++frame) {
            for (std::size_t i = 0; i < kFrame; ++i)
                speech[i] = 0.01f + static_cast<float>((frame * kFrame + i) % 7919) * 1e-6f;
            for (Utterance& u : feed(segmenter, speech)) out.push_back(std::move(u));
        }
        // 3,200 pre-roll + 1,240 frames and then 8,000 carried + 1,225 frames: both exactly 400,000.
        ASSERT_EQ(out[0].samples.size(), 400'000u);
        EXPECT_FALSE(out[0].continuation);
        ASSERT_EQ(out[1].samples.size(), 400'000u);
        EXPECT_TRUE(out[1].continuation);
        // The continuation must begin with exactly the last 8,000 samples of the piece before it.
        EXPECT_TRUE(std::equal(out[0].samples.end() - 8'000, out[0].samples.end(), out[1].samples.begin()));

        // After the second split the same 8,000-sample tail is carried again, so a later
        // continuation must start with it.
        const std::vector<float> tail(out[1].samples.end() - 8'000, out[1].samples.end());
        feed_frames(segmenter, voiced_frame(0.02f), frames_after_split);
        const std::optional<Utterance> last = speech::flush_segmenter(segmenter);
        if (frames_after_split == 0) {
            EXPECT_FALSE(last) << "the carried overlap alone was already emitted";
        } else {
            ASSERT_TRUE(last);
            EXPECT_TRUE(last->continuation);
            ASSERT_EQ(last->samples.size(), 8'000u + 320u);
            EXPECT_TRUE(std::equal(tail.begin(), tail.end(), last->samples.begin()));
        }
        EXPECT_FALSE(speech::flush_segmenter(segmenter));
    }
}

// A non-finite sample contributes zero energy and is stored as 0.0, so frames made only of inf or
// NaN are silent and leave a pre-roll of zeros.
TEST(Segmenter, NonFiniteSamplesCountAndStoreAsZero) {
    const float inf = std::numeric_limits<float>::infinity();
    const float nan = std::numeric_limits<float>::quiet_NaN();
    UtteranceSegmenter segmenter;
    // Frames of non-finite samples alone are silence.
    feed_frames(segmenter, std::vector<float>(kFrame, inf), 5);
    feed_frames(segmenter, std::vector<float>(kFrame, nan), 5);
    EXPECT_FALSE(segmenter.is_in_utterance());
    EXPECT_EQ(segmenter.pre_roll(), std::vector<float>(3'200, 0.0f));

    std::vector<float> frame = voiced_frame();
    frame[5] = inf;
    frame[6] = -inf;
    frame[7] = nan;
    // Three non-finite samples do not stop 0.01 elsewhere in the frame from voicing it. They come
    // out as zeros, and their neighbours keep their values.
    feed(segmenter, frame);
    const std::optional<Utterance> out = speech::flush_segmenter(segmenter);
    ASSERT_TRUE(out);
    ASSERT_EQ(out->samples.size(), 3'200u + 320u);
    for (std::size_t i : {5u, 6u, 7u}) EXPECT_EQ(out->samples[3'200 + i], 0.0f);
    EXPECT_EQ(out->samples[3'200 + 8], 0.01f);
}

// A snapshot is returned only once the utterance holds 16,000 samples past the pre-roll. 49 frames
// (15,680 samples) fall short, and 50 frames reach the limit. The snapshot also includes the 100
// samples of an unfinished frame.
TEST(Segmenter, SnapshotNeedsOneSecondOfNewAudioAndLeavesStateAlone) {
    UtteranceSegmenter segmenter;
    EXPECT_FALSE(speech::snapshot_utterance(segmenter));
    feed_frames(segmenter, silent_frame(), 10);
    feed_frames(segmenter, voiced_frame(), 49); // 15,680 new samples
    EXPECT_FALSE(speech::snapshot_utterance(segmenter));
    feed_frames(segmenter, voiced_frame(), 1); // 16,000
    feed(segmenter, std::vector<float>(100, 0.03f));
    const std::optional<Utterance> snapshot = speech::snapshot_utterance(segmenter);
    ASSERT_TRUE(snapshot);
    EXPECT_FALSE(snapshot->continuation);
    ASSERT_EQ(snapshot->samples.size(), 3'200u + 16'000u + 100u);
    EXPECT_EQ(snapshot->samples.back(), 0.03f);

    // The flush returns the same samples as the snapshot, which shows the snapshot neither used up
    // nor changed the buffered utterance.
    const std::optional<Utterance> flushed = speech::flush_segmenter(segmenter);
    ASSERT_TRUE(flushed);
    EXPECT_EQ(flushed->samples, snapshot->samples);
}

// 3,200 pre-roll plus 1,240 frames reaches 400,000 samples and splits. The carried 8,000 samples
// do not count as new audio, so the 16,000 new samples come only from the 50 frames that follow.
TEST(Segmenter, SnapshotAfterSplitCountsOnlyNewSamples) {
    UtteranceSegmenter segmenter;
    feed_frames(segmenter, silent_frame(), 10);
    ASSERT_EQ(feed_frames(segmenter, voiced_frame(), 1'240).size(), 1u);
    EXPECT_FALSE(speech::snapshot_utterance(segmenter)); // only the carried 8,000
    feed_frames(segmenter, voiced_frame(), 50);
    const std::optional<Utterance> snapshot = speech::snapshot_utterance(segmenter);
    ASSERT_TRUE(snapshot);
    EXPECT_TRUE(snapshot->continuation);
    EXPECT_EQ(snapshot->samples.size(), 8'000u + 16'000u);
}

TEST(Segmenter, IncompleteLastFrameIsJudgedByItsOwnEnergy) {
    struct Case {
        const char* name;
        std::vector<float> tail;
        std::size_t expected; // 0: nothing emitted
    };
    const Case cases[] = {
        {"voiced incomplete frame starts and ends an utterance", std::vector<float>(100, 0.01f), 3'200 + 100},
        {"silent incomplete frame is discarded", std::vector<float>(100, 0.0f), 0},
        // 10 loud samples in 100 are voiced by their own mean, though not over a full frame.
        {"short loud tail",
         [] {
             std::vector<float> t(100, 0.0f);
             for (int i = 0; i < 10; ++i) t[i] = 0.01f;
             return t;
         }(),
         3'200 + 100},
    };
    for (const Case& c : cases) {
        UtteranceSegmenter segmenter;
        feed_frames(segmenter, silent_frame(), 10);
        feed(segmenter, c.tail);
        const std::optional<Utterance> out = speech::flush_segmenter(segmenter);
        EXPECT_EQ(out ? out->samples.size() : 0u, c.expected) << c.name;
    }
}

// The utterance starts on the very first frame, so it holds no pre-roll. The 10 trailing zeros are
// kept because they arrive inside the utterance.
TEST(Segmenter, FlushInsideAnUtteranceReturnsItOnce) {
    UtteranceSegmenter segmenter;
    feed_frames(segmenter, voiced_frame(), 3);
    feed(segmenter, std::vector<float>(10, 0.0f));
    const std::optional<Utterance> out = speech::flush_segmenter(segmenter);
    ASSERT_TRUE(out);
    EXPECT_EQ(out->samples.size(), 3u * 320u + 10u); // no pre-roll was heard
    EXPECT_FALSE(speech::flush_segmenter(segmenter));
}

} // namespace
