// transcribe_audio_file through the real recognizer, with a synthetic model whose decoder always
// says "Hello world.".
#include <gtest/gtest.h>

#include <cmath>

#include <speech_runtime/file_transcription.hpp>

#include "../speech-model/model_fixtures.hpp"
#include "audio_fixtures.hpp"

namespace {

std::int16_t tone(std::uint64_t i) {
    return static_cast<std::int16_t>(std::lround(12'000.0 * std::sin(static_cast<double>(i) * 0.17)));
}
// 1 s of tone and 1 s of silence, over and over.
std::int16_t tone_and_pause(std::uint64_t i) { return (i % 32'000) < 16'000 ? tone(i) : 0; }

class FileTranscriptionWithModel : public testing::Test {
protected:
    void SetUp() override {
        const auto path = speech_test::model_file("hello.bin");
        auto loaded = speech::load_speech_model(path, speech_test::spec_of(path));
        ASSERT_TRUE(loaded) << loaded.error();
        model_ = std::move(*loaded);
    }
    speech::LoadedSpeechModel model_;
    std::atomic<bool> cancel_{false};
};

TEST_F(FileTranscriptionWithModel, TranscribesEveryUtteranceAndReportsProgress) {
    const auto path = speech_test::write_wav("two.wav", {.frames = 64'000}, tone_and_pause);
    std::vector<double> progress;
    const auto transcript = speech::transcribe_audio_file(*model_.context, 1, path, "en-US", cancel_,
                                                          [&](double seconds) { progress.push_back(seconds); });
    ASSERT_TRUE(transcript) << transcript.error();
    EXPECT_EQ(*transcript, "Hello world. Hello world.");
    EXPECT_EQ(progress, (std::vector<double>{1.6, 3.6, 4.0}));
}

TEST_F(FileTranscriptionWithModel, SplitSpeechIsStitchedOnceAndCodesPassThrough) {
    // 30 s without a pause: two pieces, the second a continuation repeating the same words.
    const auto path = speech_test::write_wav("long.wav", {.frames = 480'000}, tone);
    const auto transcript = speech::transcribe_audio_file(*model_.context, 1, path, "en", cancel_, {});
    ASSERT_TRUE(transcript) << transcript.error();
    EXPECT_EQ(*transcript, "Hello world.");

    const auto unsupported = speech::transcribe_audio_file(*model_.context, 1, path, "xx", cancel_, {});
    ASSERT_FALSE(unsupported);
    EXPECT_EQ(unsupported.error(), "unsupported_language");
}

} // namespace
