// transcribe_window against models whose decoder emits a known text, and the segment joining.
#include <cmath>
#include <limits>
#include <thread>

#include <gtest/gtest.h>

#include "model_fixtures.hpp"

namespace {

using namespace speech_test;

// The largest window transcribe_window accepts: kCapacity samples run the recognizer, and
// kCapacity + 1 fails with capacity.
constexpr std::size_t kCapacity = 416000;

// On error this records a failure but still returns, with null, so suite setup can go on; SetUp
// then stops each case on the null.
std::shared_ptr<speech::RecognitionContext> load(const char* name) {
    auto loaded = speech::load_speech_model(model_file(name), spec_of(model_file(name)));
    if (!loaded) ADD_FAILURE() << name << ": " << loaded.error();
    return loaded ? loaded->context : nullptr;
}

// A quiet but not silent signal.
std::vector<float> tone(std::size_t count) {
    // Amplitude 0.1 gives a mean square of about 0.1² / 2 = 0.005, far above the 4e-6 silence gate
    // tested below.
    std::vector<float> samples(count);
    for (std::size_t i = 0; i < count; ++i) samples[i] = 0.1f * std::sin(static_cast<float>(i) * 0.05f);
    return samples;
}

// Both models are loaded once for the whole suite and shared by every case. recognizer_runs_
// belongs to each test object, so it starts at zero in every case.
class TranscribeWindow : public testing::Test {
protected:
    static void SetUpTestSuite() {
        hello_ = load("hello.bin");
        malformed_ = load("malformed.bin");
    }
    static void TearDownTestSuite() {
        hello_.reset();
        malformed_.reset();
    }
    void SetUp() override {
        ASSERT_NE(hello_, nullptr);
        ASSERT_NE(malformed_, nullptr);
    }

    // Counts how often the recognizer itself was started.
    speech::TranscribeTuning counting() {
        speech::TranscribeTuning tuning;
        // The hook fires only when transcribe_window actually starts the recognizer, so a call
        // that returns early from its checks leaves the count alone.
        tuning.before_inference = [this] { ++recognizer_runs_; };
        return tuning;
    }

    static inline std::shared_ptr<speech::RecognitionContext> hello_, malformed_;
    int recognizer_runs_ = 0;
};

TEST_F(TranscribeWindow, EmitsTheModelsTextForAnyLanguageForm) {
    std::atomic<bool> cancel{false};
    const auto samples = tone(16000);
    // A region suffix, a full language name, a bare code and an underscore form are all accepted.
    // The model emits the same text whatever language it is told.
    for (const char* locale : {"en-US", "english", "de", "pt_BR"}) {
        const auto text = speech::transcribe_window(*hello_, 2, samples, locale, cancel);
        ASSERT_TRUE(text.has_value()) << locale << ": " << text.error();
        EXPECT_EQ(*text, "Hello world.") << locale;
    }
}

TEST_F(TranscribeWindow, ReplacesMalformedUtf8FromTheRecognizer) {
    std::atomic<bool> cancel{false};
    const auto text = speech::transcribe_window(*malformed_, 1, tone(16000), "fr", cancel);
    ASSERT_TRUE(text.has_value()) << text.error();
    // The test model's decoder emits a malformed byte after the é. It comes back as the
    // replacement sequence, as join_segment_texts produces for a malformed byte.
    EXPECT_EQ(*text, "caf\xc3\xa9 \xef\xbf\xbd");
}

TEST_F(TranscribeWindow, ChecksInOrderCapacityLanguageCancelEmpty) {
    struct Case {
        const char* name;
        std::size_t samples;
        const char* locale;
        bool cancelled;
        const char* error;  // nullptr: empty text
    };
    // The rows fix the order of the checks: capacity first, then the language, then cancellation,
    // then an empty window. Each row sets every later condition too, so the earlier check must
    // win.
    const Case cases[] = {
        {"over capacity beats a bad locale and a cancel", kCapacity + 1, "xx", true, "capacity"},
        {"over capacity", kCapacity + 1, "en", false, "capacity"},
        {"bad locale beats a cancel", 1600, "xx", true, "unsupported_language"},
        {"cancel before the window", 1600, "en", true, "cancelled"},
        {"cancel beats an empty window", 0, "en", true, "cancelled"},
        {"empty window", 0, "en", false, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::atomic<bool> cancel{c.cancelled};
        const auto text = speech::transcribe_window(*hello_, 1, tone(c.samples), c.locale, cancel, counting());
        if (c.error) {
            ASSERT_FALSE(text.has_value());
            EXPECT_EQ(text.error(), c.error);
        } else {
            ASSERT_TRUE(text.has_value()) << text.error();
            EXPECT_EQ(*text, "");
        }
    }
    // No row reaches the recognizer, not even the empty window, which answers "" without running
    // it.
    EXPECT_EQ(recognizer_runs_, 0);
}

TEST_F(TranscribeWindow, AcceptsAFullWindow) {
    std::atomic<bool> cancel{false};
    // Exactly kCapacity samples is still inside the limit and runs the recognizer once.
    const auto text = speech::transcribe_window(*hello_, 2, tone(kCapacity), "en", cancel, counting());
    ASSERT_TRUE(text.has_value()) << text.error();
    EXPECT_EQ(*text, "Hello world.");
    EXPECT_EQ(recognizer_runs_, 1);
}

// A window of `count` samples, all zero but the first, whose single-precision mean square is
// exactly 4e-6 when `at_threshold`, else the largest mean below it.
std::vector<float> threshold_window(bool at_threshold) {
    const float threshold = 4e-6f;
    // Counts from 16000 upward are tried, since for some counts no single-precision value gives a
    // mean square of exactly 4e-6.
    for (std::size_t count = 16000; count < 16400; ++count) {
        const float n = static_cast<float>(count);
        // The starting value is sqrt(4e-6 · 16000) = sqrt(0.064) ≈ 0.253 for the first count.
        // Rounding may leave it on either side of the threshold.
        float first = std::sqrt(threshold * n);
        // This is the sum of squares of a window whose only nonzero sample is x, starting from
        // -0.0f, divided by the count, all in single precision.
        const auto mean = [&](float x) { return (-0.0f + x * x) / n; };
        while (mean(first) >= threshold) first = std::nextafter(first, 0.0f);
        const float below = first;
        const float above = std::nextafter(below, 1.0f);
        // The count is skipped when even that next float overshoots 4e-6 instead of hitting it
        // exactly.
        if (mean(above) != threshold) continue;
        std::vector<float> samples(count, 0.0f);
        samples[0] = at_threshold ? above : below;
        return samples;
    }
    ADD_FAILURE() << "no window with a mean square of exactly 4e-6";
    return {};
}

TEST_F(TranscribeWindow, SilenceGateAtExactly4e6) {
    struct Case {
        const char* name;
        std::vector<float> samples;
        int runs;
        const char* text;  // nullptr: whatever the recognizer makes of it
        int max_tokens;
    };
    // One NaN makes the mean square NaN, and NaN compares false against any threshold. The case
    // expects the recognizer to run, so a NaN is not treated as silence.
    std::vector<float> nan_window(16000, 0.0f);
    nan_window[100] = std::numeric_limits<float>::quiet_NaN();
    const Case cases[] = {
        {"mean exactly 4e-6 is speech", threshold_window(true), 1, "Hello world.", 0},
        {"just below is silence", threshold_window(false), 0, "", 0},
        {"all zeros is silence", std::vector<float>(16000, 0.0f), 0, "", 0},
        // Its logits are not numbers either, so the decoder never ends without a cap.
        {"not a number is not silence", nan_window, 1, nullptr, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        recognizer_runs_ = 0;
        std::atomic<bool> cancel{false};
        speech::TranscribeTuning tuning = counting();
        tuning.max_tokens = c.max_tokens;
        const auto text = speech::transcribe_window(*hello_, 1, c.samples, "en", cancel, tuning);
        EXPECT_EQ(recognizer_runs_, c.runs);
        // The NaN row leaves text unchecked: only the run count matters there.
        if (c.text) {
            ASSERT_TRUE(text.has_value()) << text.error();
            EXPECT_EQ(*text, c.text);
        }
    }
}

TEST_F(TranscribeWindow, CancelDuringInferenceAndFailureWithoutCancel) {
    struct Case {
        const char* name;
        bool flag_after;  // the cancel flag when whisper has returned
        const char* error;
    };
    const Case cases[] = {
        {"cancelled while running", true, "cancelled"},
        {"stopped, flag clear afterwards", false, "inference_failed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::atomic<bool> cancel{false};
        speech::TranscribeTuning tuning;
        // Set once the checks have passed, so only whisper's abort callback can see it.
        tuning.before_inference = [&] { cancel = true; };
        // After whisper returns, the flag decides the answer. If it is still set, the result is
        // cancelled. If it is cleared, the aborted run is reported as inference_failed.
        tuning.after_inference = [&] { cancel = c.flag_after; };
        const auto text = speech::transcribe_window(*hello_, 2, tone(16000), "en", cancel, tuning);
        ASSERT_FALSE(text.has_value());
        EXPECT_EQ(text.error(), c.error);
    }
}

TEST_F(TranscribeWindow, CancelFromAnotherThread) {
    std::atomic<bool> cancel{false};
    std::atomic<bool> started{false};
    speech::TranscribeTuning tuning;
    tuning.before_inference = [&] { started = true; };
    // The canceller spins until the recognizer has started, so the cancel cannot land in the early
    // checks.
    std::thread canceller([&] {
        while (!started) std::this_thread::yield();
        cancel = true;
    });
    // Long enough that the flag is seen before the window is done, with a cap in case it is not.
    const auto text = speech::transcribe_window(*hello_, 2, tone(kCapacity), "en", cancel, tuning);
    canceller.join();
    // Both outcomes are accepted, because a cancel raised just after whisper's last check lets the
    // window finish.
    if (!text) EXPECT_EQ(text.error(), "cancelled");
    else EXPECT_EQ(*text, "Hello world.");  // whisper finished before its next check
}

// The tiny model's decoder is random and may never emit an end token. Three tokens end it, and
// only the success of the call is checked.
TEST(TranscribeRandomModel, CappedTokensEndTheDecoder) {
    const auto context = load("tiny.bin");
    ASSERT_NE(context, nullptr);
    std::atomic<bool> cancel{false};
    speech::TranscribeTuning tuning;
    tuning.max_tokens = 3;
    const auto text = speech::transcribe_window(*context, 4, tone(16000), "en", cancel, tuning);
    EXPECT_TRUE(text.has_value()) << text.error();
}

// Segments are concatenated, then white space (multi-byte forms included) is trimmed at both ends
// only. Malformed UTF-8 becomes the replacement sequence, and a null segment fails with
// invalid_result.
TEST(JoinSegmentTexts, Table) {
    struct Case {
        const char* name;
        std::vector<const char*> texts;
        const char* joined;  // nullptr: "invalid_result"
    };
    const Case cases[] = {
        {"two segments", {" Hello", " world."}, "Hello world."},
        {"a single space", {" "}, ""},
        {"no segments", {}, ""},
        {"Unicode white space trimmed", {"\xe3\x80\x80\xc2\xa0 Hi\n\t", "\xe2\x80\x83"}, "Hi"},
        {"inner white space kept", {"a \xc2\xa0 b"}, "a \xc2\xa0 b"},
        {"malformed byte", {"caf\xc3\xa9 \xff"}, "caf\xc3\xa9 \xef\xbf\xbd"},
        {"a character split over segments", {"\xc3", "\xa9"}, "\xef\xbf\xbd\xef\xbf\xbd"},
        {"a null text", {"a", nullptr, "b"}, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto joined = speech::join_segment_texts(c.texts);
        if (c.joined) {
            ASSERT_TRUE(joined.has_value()) << joined.error();
            EXPECT_EQ(*joined, c.joined);
        } else {
            ASSERT_FALSE(joined.has_value());
            EXPECT_EQ(joined.error(), "invalid_result");
        }
    }
}

} // namespace
