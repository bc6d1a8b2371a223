// The PulseAudio capture facility against a private server whose default source is a pipe fed
// by the test, and a whole dictation session through it.
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <numbers>
#include <thread>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <platform/audio/pulse_capture.hpp>

#include "dictation/dictation_fixtures.hpp"
#include "windows_speech/capture_session.hpp"

extern char** environ;

namespace ws = nalvo::windows_speech;
using namespace std::chrono_literals;

namespace {

class PulseServer : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = dictation_test::temp_dir("nalvo-pulse-");
        std::filesystem::create_directories(dir_ / "runtime");
        socket_ = (dir_ / "native").string();
        pipe_ = (dir_ / "mic.pipe").string();
        setenv("XDG_RUNTIME_DIR", (dir_ / "runtime").c_str(), 1);
        setenv("PULSE_RUNTIME_PATH", (dir_ / "runtime" / "pulse").c_str(), 1);
        setenv("PULSE_STATE_PATH", (dir_ / "state").c_str(), 1);
        setenv("HOME", dir_.c_str(), 1);
        setenv("PULSE_SERVER", ("unix:" + socket_).c_str(), 1);
        const std::string protocol = "module-native-protocol-unix auth-anonymous=1 socket=" + socket_;
        const std::string source = "module-pipe-source source_name=mic format=s16le rate=16000 channels=1 file=" + pipe_;
        std::vector<std::string> args = {"pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1",
                                         "--use-pid-file=no", "--log-target=stderr", "-L", protocol,
                                         "-L", "module-null-sink", "-L", source};
        std::vector<char*> argv;
        for (auto& arg : args) argv.push_back(arg.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 2, (dir_ / "server.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ASSERT_EQ(posix_spawnp(&server_, "pulseaudio", &actions, nullptr, argv.data(), environ), 0);
        posix_spawn_file_actions_destroy(&actions);
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (!(std::filesystem::exists(socket_) && std::filesystem::exists(pipe_)) &&
               std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(20ms);
        ASSERT_TRUE(std::filesystem::exists(socket_)) << "the sound server did not start";
        ASSERT_EQ(pactl("set-default-source mic"), 0);
    }

    void TearDown() override {
        feeding_ = false;
        if (feeder_.joinable()) feeder_.join();
        if (server_ > 0) {
            kill(server_, SIGTERM);
            int status = 0;
            waitpid(server_, &status, 0);
        }
        unsetenv("PULSE_SERVER");
        std::filesystem::remove_all(dir_);
    }

    int pactl(const std::string& command) { return std::system(("pactl " + command + " >/dev/null 2>&1").c_str()); }

    // Writes the samples into the pipe in real time, then silence until the test ends; the
    // writer stays open, since the pipe source stops delivering when its writer closes.
    void feed(std::vector<float> samples) {
        feeding_ = true;
        feeder_ = std::thread([this, samples = std::move(samples)] {
            const int fd = ::open(pipe_.c_str(), O_WRONLY);
            if (fd < 0) return;
            const auto begin = std::chrono::steady_clock::now();
            std::size_t at = 0;
            for (int chunk = 0; feeding_; ++chunk) {
                std::vector<std::int16_t> block(1'600);
                for (auto& value : block) value = at < samples.size() ? ws_pcm(samples[at++]) : 0;
                if (::write(fd, block.data(), block.size() * 2) < 0) break;
                std::this_thread::sleep_until(begin + (chunk + 1) * 100ms);
            }
            ::close(fd);
        });
    }

    static std::int16_t ws_pcm(float x) { return static_cast<std::int16_t>(std::lround(x * 32767.0f)); }

    std::filesystem::path dir_;
    std::string socket_;
    std::string pipe_;
    pid_t server_ = -1;
    std::atomic<bool> feeding_{false};
    std::thread feeder_;
};

} // namespace

TEST_F(PulseServer, DefaultSourceAndMonitors) {
    platform::audio::PulseCaptureHost host;
    auto device = host.default_input_device();
    ASSERT_TRUE(device);
    auto format = device->default_format();
    ASSERT_TRUE(format) << format.error();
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
    speech::Outcome<std::string> result = std::string();
    std::thread session([&] { result = ws::run_capture_session(request); });
    const bool heard = events.wait_for("partial", 1, 20s);
    stop = true;
    session.join();
    ASSERT_TRUE(heard) << "no partial from the pipe source";
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(*result, "Hello world.");
    EXPECT_EQ(events.events().front().event, "ready");
    const auto wav = dictation_test::read_wav(request.wav_path);
    EXPECT_GE(wav.data_size, 16'000u * 2);  // at least the tone and the silence that ended it
    EXPECT_EQ(wav.data_size, wav.file_size - 44);
}
