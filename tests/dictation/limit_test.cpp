// The 30-minute limit: the session stops by itself and leaves a file that file transcription
// still accepts. Its own binary, since 28,800,000 samples take a while under the sanitizers.
#include <atomic>
#include <cstring>
#include <fstream>

#include <gtest/gtest.h>

#include <platform/audio/file_capture.hpp>
#include <speech_runtime/file_transcription.hpp>

#include "dictation/dictation_fixtures.hpp"
#include "windows_speech/capture_session.hpp"

namespace ws = nalvo::windows_speech;
namespace pa = platform::audio;

// 30 minutes as fast as the session takes them (19 buffers of 96 s): the file holds exactly the
// limit, which file transcription still accepts.
TEST(CaptureSessionLimit, DurationLimitLeavesATranscribableFile) {
    const auto dir = dictation_test::temp_dir("nalvo-limit-");
    const auto wav = [&] { return dir / "limit.wav"; };
    std::atomic<bool> cancel{false}, stop{false};
    pa::FileCaptureScript s;
    s.format = {platform::SampleType::i16, 1, 16'000, "s16le"};
    s.speed = 0;
    s.samples = std::vector<std::int16_t>{};
    s.silence_frames_after = ws::kMaxRecordingSamples + 100'000;
    s.frames_per_buffer = ws::kMaxDeviceBufferSamples;
    pa::FileCaptureHost host(s);
    auto engine = dictation_test::hello_engine();
    ws::CaptureSessionRequest request;
    request.capture = &host;
    request.wav_path = wav();
    request.locale = "en";
    request.engine = engine;
    request.cancel = &cancel;
    request.stop = &stop;
    request.sink = [](std::string_view, const std::string&) {};
    auto result = ws::run_capture_session(request);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "duration_limit_recording_retained");
    EXPECT_EQ(std::filesystem::file_size(wav()), 44 + ws::kMaxRecordingSamples * 2);
    std::ifstream in(wav(), std::ios::binary);
    char header[44];
    in.read(header, 44);
    std::uint32_t data_size;
    std::memcpy(&data_size, header + 40, 4);
    EXPECT_EQ(data_size, ws::kMaxRecordingSamples * 2);

    auto slot = engine->lock();
    std::atomic<bool> never{false};
    auto transcript = speech::transcribe_audio_file(*(*slot)->context, (*slot)->threads, wav(), "en", never, {});
    ASSERT_TRUE(transcript) << transcript.error();
    EXPECT_EQ(*transcript, "");
    std::filesystem::remove_all(dir);
}
