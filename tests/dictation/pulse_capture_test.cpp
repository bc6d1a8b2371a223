// The PulseAudio capture facility against a private server whose default source is a pipe fed
// by the test, and a whole dictation session through it.
#include <chrono>
#include <memory>
#include <thread>

#include <gtest/gtest.h>

#include <platform/audio/pulse_capture.hpp>

#include "dictation/dictation_fixtures.hpp"
#include "dictation/pulse_server.hpp"
#include "windows_speech/capture_session.hpp"

namespace ws = nalvo::windows_speech;
using namespace std::chrono_literals;

namespace {

// Each test gets its own folder and server; TearDown destroys the server, which stops the feeder,
// kills the daemon and unsets PULSE_SERVER, before removing the folder it writes into.
class PulseServer : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = dictation_test::temp_dir("nalvo-pulse-");
        server_ = std::make_unique<dictation_test::PulseTestServer>(dir_);
        auto failure = server_->start();
        ASSERT_TRUE(failure.empty()) << failure;
    }
    void TearDown() override {
        server_.reset();
        std::filesystem::remove_all(dir_);
    }
    int pactl(const std::string& command) { return server_->pactl(command); }
    void feed(std::vector<float> samples) { server_->feed(std::move(samples)); }

    std::filesystem::path dir_;
    std::unique_ptr<dictation_test::PulseTestServer> server_;
};

} // namespace

TEST_F(PulseServer, DefaultSourceAndMonitors) {
    platform::audio::PulseCaptureHost host;
    auto device = host.default_input_device();
    ASSERT_TRUE(device);
    auto format = device->default_format();
    ASSERT_TRUE(format) << format.error();
    // The expected format is the one the pipe source is loaded with: s16le, mono, 16 kHz.
    EXPECT_EQ(format->sample_type, platform::SampleType::i16);
    EXPECT_EQ(format->channels, 1u);
    EXPECT_EQ(format->sample_rate, 16'000u);

    // The monitor of an output is not a microphone.
    ASSERT_EQ(pactl("set-default-source null.monitor"), 0);
    EXPECT_FALSE(host.default_input_device());

    // No server: no microphone.
    setenv("PULSE_SERVER", ("unix:" + (dir_ / "absent").string()).c_str(), 1);
    EXPECT_FALSE(host.default_input_device());
}

TEST_F(PulseServer, DictationFromThePipeSource) {
    std::vector<float> samples;
    dictation_test::append_silence(samples, 0.3);
    dictation_test::append_tone(samples, 0.6);
    // The feeder holds these samples back until the session's recording exists on the server.
    feed(samples);
    platform::audio::PulseCaptureHost host;
    std::atomic<bool> cancel{false}, stop{false};
    dictation_test::EventRecorder events;
    ws::CaptureSessionRequest request;
    request.capture = &host;
    request.wav_path = dir_ / "dictation.wav";
    request.locale = "en";
    request.engine = dictation_test::hello_engine();
    request.cancel = &cancel;
    request.stop = &stop;
    request.sink = [&](std::string_view event, const std::string& text) { events.add(event, text); };
    // Starts as a valid empty outcome, overwritten by the session thread.
    speech::Outcome<std::string> result = std::string();
    std::thread session([&] { result = ws::run_capture_session(request); });
    // Stop is set whether or not a partial came within 20 s, so the join always returns; the
    // assertions wait until after it.
    const bool heard = events.wait_for("partial", 1, 20s);
    stop = true;
    session.join();
    ASSERT_TRUE(heard) << "no partial from the pipe source";
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(*result, "Hello world.");
    EXPECT_EQ(events.events().front().event, "ready");
    const auto wav = dictation_test::read_wav(request.wav_path);
    EXPECT_GE(wav.data_size, 16'000u * 2);  // at least the tone and the silence that ended it
    // A header that counts every byte after it shows the file was finished by a normal stop.
    EXPECT_EQ(wav.data_size, wav.file_size - 44);
}
