// The capture session on the file-fed device: opening checks, the WAV file, recognition,
// overload, stopping and the duration limit.
#include <atomic>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <csignal>

#include <platform/audio/file_capture.hpp>

#include "dictation/dictation_fixtures.hpp"
#include "windows_speech/capture_session.hpp"

namespace ws = nalvo::windows_speech;
namespace pa = platform::audio;
using namespace std::chrono_literals;
using dictation_test::EventRecorder;

namespace {

class CaptureSession : public ::testing::Test {
protected:
    void SetUp() override { dir_ = dictation_test::temp_dir("nalvo-capture-"); }
    void TearDown() override {
        // A failed assertion must not leave the session running.
        cancel_ = true;
        finish();
        std::filesystem::remove_all(dir_);
    }

    ws::CaptureSessionRequest request(pa::FileCaptureHost& host,
                                      std::shared_ptr<speech::SpeechEngine> engine = nullptr) {
        ws::CaptureSessionRequest r;
        r.capture = &host;
        r.wav_path = wav();
        r.locale = "en-US";
        r.engine = engine ? engine : std::make_shared<speech::SpeechEngine>();
        r.cancel = &cancel_;
        r.stop = &stop_;
        r.sink = [this](std::string_view event, const std::string& text) { events_.add(event, text); };
        return r;
    }

    // Runs the session on its own thread; the test acts meanwhile and stops it.
    void start(const ws::CaptureSessionRequest& r) {
        session_ = std::thread([this, r] { result_ = ws::run_capture_session(r); });
    }
    void finish() {
        if (session_.joinable()) session_.join();
    }

    std::filesystem::path wav() const { return dir_ / "rec-1.wav"; }

    std::filesystem::path dir_;
    std::atomic<bool> cancel_{false};
    std::atomic<bool> stop_{false};
    EventRecorder events_;
    speech::Outcome<std::string> result_ = std::string();
    std::thread session_;
};

pa::FileCaptureScript script(platform::SampleType type, unsigned channels, std::uint32_t rate) {
    pa::FileCaptureScript s;
    s.format = {type, channels, rate, "test"};
    s.speed = 0;
    return s;
}

// 16 kHz mono float speech in 500 ms buffers, unpaced: up to 16 s fit the capture queue.
pa::FileCaptureScript speech_script(std::vector<float> samples) {
    auto s = script(platform::SampleType::f32, 1, 16'000);
    s.samples = std::move(samples);
    s.frames_per_buffer = 8'000;
    return dictation_test::unpaced(std::move(s));
}

} // namespace

TEST_F(CaptureSession, OpeningChecksInOrder) {
    using T = platform::SampleType;
    struct Case {
        const char* name;
        pa::FileCaptureScript script;
        const char* expected;  // nullptr: accepted
        bool file_exists;
    };
    auto with = [](pa::FileCaptureScript s, auto change) {
        change(s);
        return s;
    };
    const Case cases[] = {
        {"no device", with(script(T::f32, 9, 7'999), [](auto& s) { s.no_device = true; }), "no_microphone", false},
        {"unreadable", with(script(T::f32, 9, 7'999), [](auto& s) { s.format_unreadable = true; }),
         "microphone_unavailable", false},
        {"9 channels", script(T::f32, 9, 16'000), "unsupported_microphone_format", false},
        {"7999 Hz", script(T::i16, 1, 7'999), "unsupported_microphone_format", false},
        {"192001 Hz", script(T::i16, 1, 192'001), "unsupported_microphone_format", false},
        {"8-bit or 32-bit int", script(T::other, 2, 48'000), "unsupported_microphone_format", false},
        {"build fails", with(script(T::f32, 1, 16'000), [](auto& s) { s.build_fails = true; }),
         "microphone_unavailable", false},
        {"start fails", with(script(T::f32, 1, 16'000), [](auto& s) { s.start_fails = true; }), "permission_denied",
         true},
        {"1 ch 8000 Hz", script(T::u16, 1, 8'000), nullptr, true},
        {"8 ch 192000 Hz", script(T::f32, 8, 192'000), nullptr, true},
    };
    for (const auto& c : cases) {
        std::filesystem::remove(wav());
        pa::FileCaptureHost host(c.script);
        stop_ = true;  // an accepted device stops right after "ready"
        auto result = ws::run_capture_session(request(host));
        if (c.expected) {
            ASSERT_FALSE(result) << c.name;
            EXPECT_EQ(result.error(), c.expected) << c.name;
        } else {
            ASSERT_TRUE(result) << c.name << ": " << result.error();
            EXPECT_EQ(*result, "") << c.name;
        }
        EXPECT_EQ(std::filesystem::exists(wav()), c.file_exists) << c.name;
        if (c.file_exists) {
            EXPECT_EQ(dictation_test::read_wav(wav()).riff_size, 36u) << c.name;
        }
        EXPECT_EQ(host.streams_started() > 0, c.expected == nullptr) << c.name;
    }
}

TEST_F(CaptureSession, SignedDeviceSamplesAreWrittenTruncated) {
    auto s = script(platform::SampleType::i16, 1, 16'000);
    s.samples = std::vector<std::int16_t>{32767, 1, -1, -32768, 0, 16384};
    pa::FileCaptureHost host(s);
    start(request(host, dictation_test::hello_engine()));
    ASSERT_TRUE(host.wait_until_delivered(60s));
    stop_ = true;
    finish();
    ASSERT_TRUE(result_) << result_.error();
    const auto file = dictation_test::read_wav(wav());
    EXPECT_EQ(file.data_size, 12u);
    EXPECT_EQ(file.samples, (std::vector<std::int16_t>{32766, 0, 0, -32767, 0, 16383}));
}

TEST_F(CaptureSession, StereoFloatAt48kAddsOneSecondPerSecond) {
    auto s = script(platform::SampleType::f32, 2, 48'000);
    std::vector<float> samples;
    for (int i = 0; i < 48'000; ++i) {
        samples.push_back(0.25f);  // left and right average to 0.125
        samples.push_back(0.0f);
    }
    s.samples = samples;
    s.frames_per_buffer = 4'800;  // ten buffers of 100 ms, so the session cannot fall behind them
    pa::FileCaptureHost host(dictation_test::unpaced(s));
    start(request(host, dictation_test::hello_engine()));
    ASSERT_TRUE(host.wait_until_delivered(60s));
    stop_ = true;
    finish();
    ASSERT_TRUE(result_) << result_.error();
    const auto file = dictation_test::read_wav(wav());
    EXPECT_EQ(file.data_size, 32'000u);
    EXPECT_EQ(file.riff_size, 32'036u);
    ASSERT_EQ(file.samples.size(), 16'000u);
    EXPECT_EQ(file.samples[8'000], 4095);  // 0.125 x 32,767 truncated
}

TEST_F(CaptureSession, PartialsInOrderBetweenReadyAndResult) {
    std::vector<float> samples;
    dictation_test::append_tone(samples, 0.5);
    dictation_test::append_silence(samples, 1.0);
    dictation_test::append_tone(samples, 0.5);
    dictation_test::append_silence(samples, 1.0);
    pa::FileCaptureHost host(speech_script(samples));
    start(request(host, dictation_test::hello_engine()));
    ASSERT_TRUE(host.wait_until_delivered(60s));
    ASSERT_TRUE(events_.wait_for("partial", 2, 60s));
    stop_ = true;
    finish();
    ASSERT_TRUE(result_) << result_.error();
    EXPECT_EQ(*result_, "Hello world. Hello world.");
    const auto events = events_.events();
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[0].event, "ready");
    EXPECT_EQ(events[1].event, "partial");
    EXPECT_EQ(events[1].text, "Hello world.");
    EXPECT_EQ(events[2].event, "partial");
    EXPECT_EQ(events[2].text, "Hello world. Hello world.");
}

TEST_F(CaptureSession, CleanStopSendsTheUnfinishedUtterance) {
    std::vector<float> samples;
    dictation_test::append_tone(samples, 0.4);
    pa::FileCaptureHost host(speech_script(samples));
    start(request(host, dictation_test::hello_engine()));
    ASSERT_TRUE(host.wait_until_delivered(60s));
    stop_ = true;
    finish();
    ASSERT_TRUE(result_) << result_.error();
    EXPECT_EQ(*result_, "Hello world.");
    EXPECT_EQ(events_.count("partial"), 1u);
}

TEST_F(CaptureSession, InterimSnapshotsWhileSpeakingWithoutPause) {
    std::vector<float> samples;
    dictation_test::append_tone(samples, 7.0);
    dictation_test::append_silence(samples, 1.0);
    pa::FileCaptureHost host(speech_script(samples));
    start(request(host, dictation_test::hello_engine()));
    // Two partials: the 3-second snapshot has been taken (a stop sooner could leave the rest to
    // the drain, which takes none).
    ASSERT_TRUE(events_.wait_for("partial", 2, 60s));
    stop_ = true;
    finish();
    ASSERT_TRUE(result_) << result_.error();
    EXPECT_EQ(*result_, "Hello world.");
    // Snapshots are due at 3 and 6 seconds, each taken only while the recognizer is idle (how
    // many depends on the machine's speed), then the finished utterance; interim words are
    // reported but not kept.
    const auto events = events_.events();
    ASSERT_GE(events.size(), 3u);
    ASSERT_LE(events.size(), 4u);
    EXPECT_EQ(events[0].event, "ready");
    for (std::size_t i = 1; i < events.size(); ++i) {
        EXPECT_EQ(events[i].event, "partial");
        EXPECT_EQ(events[i].text, "Hello world.");
    }
}

TEST_F(CaptureSession, RecognizerFallingBehindSendsOneOverload) {
    auto s = script(platform::SampleType::f32, 1, 16'000);
    std::vector<float> samples;
    for (int i = 0; i < 6; ++i) {
        dictation_test::append_tone(samples, 0.3);
        dictation_test::append_silence(samples, 0.8);
    }
    s.samples = samples;
    s.frames_per_buffer = 4'000;
    // The first utterance ends at 0.9 s; the rest comes once the recognizer holds it, so the
    // next two wait in the window queue and the fourth finds it full.
    s.pause_at_frame = 16'000;
    pa::FileCaptureHost host(dictation_test::unpaced(s));
    auto r = request(host, dictation_test::hello_engine());
    // The first window holds the recognizer until the whole recording has been delivered.
    std::atomic<bool> held{false};
    std::atomic<bool> release{false};
    r.tuning.before_inference = [&] {
        held = true;
        while (!release.load() && !cancel_.load()) std::this_thread::sleep_for(5ms);
    };
    start(r);
    ASSERT_TRUE(host.wait_for_frames(16'000, 60s));
    for (int i = 0; i < 6'000 && !held.load(); ++i) std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(held.load()) << "the first utterance did not reach the recognizer";
    host.resume();
    ASSERT_TRUE(host.wait_until_delivered(60s));
    ASSERT_TRUE(events_.wait_for("overload", 1, 60s));
    release = true;
    stop_ = true;
    finish();
    ASSERT_FALSE(result_);
    EXPECT_EQ(result_.error(), "recognition_overload_recording_retained");
    EXPECT_EQ(events_.count("overload"), 1u);
    EXPECT_EQ(events_.count("partial"), 3u);  // the held window and the two that waited
    // Recording went on to the end.
    EXPECT_EQ(dictation_test::read_wav(wav()).data_size, samples.size() * 2);
}

TEST_F(CaptureSession, StreamErrorEndsWithCaptureOverload) {
    auto s = script(platform::SampleType::i16, 1, 16'000);
    s.samples = std::vector<std::int16_t>(16'000, 1000);
    s.frames_per_buffer = 1'600;
    s.error_after_buffers = 5;
    pa::FileCaptureHost host(s);
    // The unfinished utterance still goes to the recognizer; the overload decides the answer.
    auto result = ws::run_capture_session(request(host, dictation_test::hello_engine()));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "capture_overload_recording_retained");
    const auto file = dictation_test::read_wav(wav());
    EXPECT_EQ(file.data_size, file.file_size - 44);
    EXPECT_EQ(file.data_size, 8'000u * 2);
}

TEST_F(CaptureSession, OversizedDeviceBufferIsCaptureOverload) {
    auto s = script(platform::SampleType::i16, 8, 192'000);
    s.samples = std::vector<std::int16_t>(ws::kMaxDeviceBufferSamples + 8, 0);
    s.frames_per_buffer = ws::kMaxDeviceBufferSamples / 8 + 1;
    pa::FileCaptureHost host(s);
    auto result = ws::run_capture_session(request(host));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "capture_overload_recording_retained");
    EXPECT_EQ(dictation_test::read_wav(wav()).data_size, 0u);
}

TEST_F(CaptureSession, CancelAndStorageFailure) {
    struct Case {
        const char* name;
        bool storage_fails;
        const char* expected;
    };
    const Case cases[] = {{"cancel", false, "cancelled"},
                          {"cancel with a full disk", true, "recording_storage_failed"}};
    for (const auto& c : cases) {
        cancel_ = false;
        auto s = script(platform::SampleType::f32, 1, 16'000);
        s.silence_frames_after = 16'000;
        s.stays_open = true;
        s.frames_per_buffer = 1'600;
        pa::FileCaptureHost host(dictation_test::unpaced(s));
        auto r = request(host);
        std::filesystem::remove(r.wav_path);  // recordings are created new, never reopened
        // A full disk, as a file-size limit past the header: the recording's file is created
        // new, and ends at the first write-out of the buffer (4,096 samples).
        auto* previous_handler = std::signal(SIGXFSZ, SIG_IGN);
        rlimit previous{};
        ::getrlimit(RLIMIT_FSIZE, &previous);
        if (c.storage_fails) {
            rlimit small = previous;
            small.rlim_cur = 1'024;
            ::setrlimit(RLIMIT_FSIZE, &small);
        }
        start(r);
        // All of it, so the full disk is met in the loop or in the drain, whichever comes first.
        const bool delivered = host.wait_until_delivered(60s);
        cancel_ = true;
        finish();
        ::setrlimit(RLIMIT_FSIZE, &previous);
        std::signal(SIGXFSZ, previous_handler);
        ASSERT_TRUE(delivered) << c.name;
        ASSERT_FALSE(result_) << c.name;
        EXPECT_EQ(result_.error(), c.expected) << c.name;
    }
}

TEST_F(CaptureSession, RecognizerCodeEndsTheSession) {
    std::vector<float> samples;
    dictation_test::append_tone(samples, 0.3);
    dictation_test::append_silence(samples, 1.0);
    pa::FileCaptureHost host(speech_script(samples));
    auto r = request(host);  // an engine without a model
    start(r);
    ASSERT_TRUE(host.wait_until_delivered(60s));
    stop_ = true;
    finish();
    ASSERT_FALSE(result_);
    EXPECT_EQ(result_.error(), "repair_required");
}
