/*
 * Tests for the mono mixer and the averaging resampler, which turns audio at any supported input
 * rate into 16 kHz. The resampler is fed one sample at a time through push_resampler_sample, and
 * each push appends zero or one output. flush_resampler then appends the average of any incomplete
 * group that is still pending. The helpers build a fresh resampler for each run and feed it a
 * repeating ramp, so neighbouring inputs differ and every average can be checked exactly.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include <speech_runtime/audio.hpp>

namespace {

using speech::AveragingResampler;

// Flushing is optional so that tests can compare the output count with and without the pending
// group.
std::vector<float> resample(std::uint32_t rate, const std::vector<float>& input, bool flush) {
    AveragingResampler resampler(rate);
    std::vector<float> out;
    for (float sample : input) speech::push_resampler_sample(resampler, sample, out);
    if (flush) speech::flush_resampler(resampler, out);
    return out;
}

// Values climb from -0.5 to 0.499 and repeat every 1000 samples; for example, i = 1250 gives 250 /
// 1000 - 0.5 = -0.25.
std::vector<float> ramp(std::size_t n) {
    std::vector<float> out(n);
    for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<float>(i % 1000) / 1000.0f - 0.5f;
    return out;
}

// Each complete group of interleaved channels becomes one mean, and a partial group at the end is
// dropped; for example, {1.0, 0.0, 0.5, 0.25} over 2 channels gives 0.5 and 0.375.
TEST(MonoMix, AveragesCompleteGroupsAndDropsTheRest) {
    struct Case {
        std::vector<float> interleaved;
        unsigned channels;
        std::vector<float> expected;
    };
    const Case cases[] = {
        {{0.25f, -0.5f, 1.0f}, 1, {0.25f, -0.5f, 1.0f}},
        {{1.0f, 0.0f, 0.5f, 0.25f}, 2, {0.5f, 0.375f}},
        {{1.0f, 0.0f, 0.5f}, 2, {0.5f}},              // trailing half group dropped
        {{0.3f, 0.3f, 0.3f}, 3, {(0.3f + 0.3f + 0.3f) / 3.0f}},
        {{-0.0f, -0.0f}, 2, {-0.0f}},                 // the sum starts from -0.0
        {{}, 2, {}},
    };
    for (const Case& c : cases) {
        const std::vector<float> out = speech::mono_mix(c.interleaved, c.channels);
        ASSERT_EQ(out.size(), c.expected.size());
        for (std::size_t i = 0; i < out.size(); ++i) {
            EXPECT_EQ(out[i], c.expected[i]);
            // EXPECT_EQ treats -0.0 and 0.0 as equal, so the sign of zero needs its own check.
            EXPECT_EQ(std::signbit(out[i]), std::signbit(c.expected[i]));
        }
    }
}

// The expected count is floor(n * 16000 / rate); for example, 7 inputs at 44,100 Hz give 112,000 /
// 44,100 = 2 outputs.
TEST(Resampler, OutputCountIsFloorOfScaledInputForEverySupportedRate) {
    const std::uint32_t rates[] = {8'000, 11'025, 16'000, 22'050, 44'100, 48'000, 96'000, 192'000};
    const std::size_t lengths[] = {1, 2, 3, 7, 1'000, 44'100, 48'001, 192'000};
    for (std::uint32_t rate : rates) {
        for (std::size_t n : lengths) {
            const std::vector<float> input = ramp(n);
            const std::vector<float> out = resample(rate, input, false);
            // The product is taken in 64 bits because 192,000 inputs times 16,000 exceeds the
            // 32-bit range.
            const auto expected = static_cast<std::size_t>(static_cast<std::uint64_t>(n) * 16'000 / rate);
            EXPECT_EQ(out.size(), expected) << rate << " Hz, " << n << " inputs";
            // The flush adds one sample exactly when the last input produced none.
            AveragingResampler resampler(rate);
            std::vector<float> pushed;
            std::size_t before_last = 0;
            for (std::size_t i = 0; i < n; ++i) {
                before_last = pushed.size();
                speech::push_resampler_sample(resampler, input[i], pushed);
            }
            // If the final push appended nothing, that input is still pending in an unfinished
            // group.
            const bool last_was_silent = pushed.size() == before_last;
            speech::flush_resampler(resampler, pushed);
            EXPECT_EQ(pushed.size(), expected + (last_was_silent ? 1 : 0)) << rate << " Hz, " << n << " inputs";
        }
    }
}

TEST(Resampler, GroupsForCommonRates) {
    const std::vector<float> input = ramp(48'000);
    // 16 kHz passes every sample unchanged.
    EXPECT_EQ(resample(16'000, std::vector<float>(input.begin(), input.begin() + 16'000), true),
              std::vector<float>(input.begin(), input.begin() + 16'000));

    // 48 kHz: each output is the 64-bit mean of three inputs.
    const std::vector<float> out48 = resample(48'000, input, true);
    ASSERT_EQ(out48.size(), 16'000u);
    for (std::size_t i = 0; i < out48.size(); ++i) {
        // The sum is taken in double and then rounded once to float, and the test demands
        // bit-exact equality with that result.
        const double sum = static_cast<double>(input[3 * i]) + input[3 * i + 1] + input[3 * i + 2];
        ASSERT_EQ(out48[i], static_cast<float>(sum / 3.0)) << i;
    }

    // 8 kHz: every input twice.
    const std::vector<float> out8 = resample(8'000, std::vector<float>(input.begin(), input.begin() + 8'000), true);
    ASSERT_EQ(out8.size(), 16'000u);
    for (std::size_t i = 0; i < 8'000; ++i) {
        ASSERT_EQ(out8[2 * i], input[i]);
        ASSERT_EQ(out8[2 * i + 1], input[i]);
    }

    // 44.1 kHz: groups of two and three; the last input of the second completes the last group.
    AveragingResampler resampler(44'100);
    std::vector<float> out;
    std::size_t in_group = 0;
    std::vector<std::size_t> group_sizes;
    // 44,100 / 16,000 is about 2.76 inputs per output, so the recorded group sizes must alternate
    // between two and three.
    for (std::size_t i = 0; i < 44'100; ++i) {
        const std::size_t before = out.size();
        speech::push_resampler_sample(resampler, input[i % input.size()], out);
        ++in_group;
        if (out.size() != before) {
            ASSERT_EQ(out.size(), before + 1);
            group_sizes.push_back(in_group);
            in_group = 0;
        }
    }
    EXPECT_EQ(out.size(), 16'000u);
    // No inputs are left over, so the flush that follows must add nothing.
    EXPECT_EQ(in_group, 0u);
    for (std::size_t size : group_sizes) EXPECT_TRUE(size == 2 || size == 3) << size;
    speech::flush_resampler(resampler, out);
    EXPECT_EQ(out.size(), 16'000u);
}

TEST(Resampler, FlushAppendsOnlyPendingAverage) {
    AveragingResampler resampler(48'000);
    std::vector<float> out;
    speech::flush_resampler(resampler, out);
    EXPECT_TRUE(out.empty()); // nothing pending at start
    speech::push_resampler_sample(resampler, 0.25f, out);
    speech::flush_resampler(resampler, out);
    EXPECT_EQ(out, std::vector<float>{0.25f}); // one pending input comes out unchanged
    speech::flush_resampler(resampler, out);
    EXPECT_EQ(out.size(), 1u); // and only once
    // The flush leaves the phase at 16,000, so two more inputs complete the next group.
    for (int i = 0; i < 2; ++i) speech::push_resampler_sample(resampler, 0.5f, out);
    ASSERT_EQ(out.size(), 2u);
    speech::flush_resampler(resampler, out);
    EXPECT_EQ(out.size(), 2u); // right after an output there is nothing pending
}

// The NaN falls in the first group of three and poisons only that mean, while the second group of
// 0.2 values averages back to exactly 0.2.
TEST(Resampler, NonFiniteInputPoisonsOnlyItsOwnOutput) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const std::vector<float> out = resample(48'000, {0.1f, nan, 0.1f, 0.2f, 0.2f, 0.2f}, true);
    ASSERT_EQ(out.size(), 2u);
    EXPECT_TRUE(std::isnan(out[0]));
    EXPECT_EQ(out[1], 0.2f);
}

} // namespace
