// A dictation from the page of the real shell: the page starts "speech.start", the sound
// server's microphone hears a tone, the page receives "ready", a "partial", stops the session,
// receives the "result" and reads the WAV header back through the shell.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <string>

#include <platform/json.hpp>

#include "dictation/dictation_fixtures.hpp"
#include "dictation/pulse_server.hpp"
#include "host_process.hpp"

namespace {

using namespace std::chrono_literals;

// The value of the first "E2E <tag> <json>" console line at or after `from`.
std::optional<platform::Json> wait_report(e2e::HostProcess& host, const std::string& tag,
                                          std::chrono::milliseconds limit, std::size_t from = 0) {
    auto marker = "E2E " + tag + " ";
    auto line = host.wait_line([&](const std::string& l) { return l.find(marker) != std::string::npos; }, limit, from);
    if (!line) return std::nullopt;
    auto json = line->substr(line->find(marker) + marker.size());
    return platform::Json::parse(json, nullptr, false);
}

// The shell's environment: its folders under dir and the private sound server.
std::map<std::string, std::string> shell_env(const std::filesystem::path& dir, dictation_test::PulseTestServer& sound) {
    return {
        {"HOME", (dir / "home").string()},
        {"XDG_CONFIG_HOME", (dir / "home" / "config").string()},
        {"XDG_DATA_HOME", (dir / "home" / "data").string()},
        {"XDG_CACHE_HOME", (dir / "home" / "cache").string()},
        {"XDG_RUNTIME_DIR", (dir / "pulse" / "runtime").string()},
        {"PULSE_SERVER", "unix:" + sound.socket()},
    };
}

std::filesystem::path recording(const std::filesystem::path& dir) {
    return dir / "home" / "data" / "com.dorvanel.app.nalvo3.direct" / "speech-recordings" / "e2e-dictation.wav";
}

// A case's folder, removed once the shell and the sound server that write into it have gone
// (it is declared before them).
struct CaseFolder {
    std::filesystem::path path;
    explicit CaseFolder(const std::string& prefix) : path(dictation_test::temp_dir(prefix)) {}
    ~CaseFolder() {
        std::error_code ignored;
        std::filesystem::remove_all(path, ignored);
    }
};

// What the microphone hears: silence, then a tone.
std::vector<float> microphone_input(double silence, double tone) {
    std::vector<float> samples;
    dictation_test::append_silence(samples, silence);
    dictation_test::append_tone(samples, tone);
    return samples;
}

TEST(ShellDictation, PartialsResultAndTheRecordingReachThePage) {
    const CaseFolder folder("nalvo-shell-dictation-");
    const auto& dir = folder.path;
    dictation_test::PulseTestServer sound(dir / "pulse");
    auto failure = sound.start();
    ASSERT_TRUE(failure.empty()) << failure;
    sound.feed(microphone_input(1.0, 1.0));

    e2e::HostProcess host({SHELL_HOST}, shell_env(dir, sound));

    auto started = wait_report(host, "started", 60s);
    ASSERT_TRUE(started) << "the page's speech.start was not accepted";
    auto ready =
        host.wait_line([](const std::string& l) { return l.find("\"event\":\"ready\"") != std::string::npos; }, 30s);
    ASSERT_TRUE(ready) << "no ready message";
    auto partial =
        host.wait_line([](const std::string& l) { return l.find("\"event\":\"partial\"") != std::string::npos; }, 60s);
    ASSERT_TRUE(partial) << "no partial message";
    EXPECT_NE(partial->find("Hello world."), std::string::npos) << *partial;
    auto done = wait_report(host, "done", 60s);
    ASSERT_TRUE(done);
    EXPECT_EQ(*done, true)
        << host.wait_line([](const std::string& l) { return l.find("\"event\":\"error\"") != std::string::npos; }, 0ms)
               .value_or("");

    // Messages arrive in their order: the model loads, then ready, partials and one result.
    std::vector<std::string> events;
    platform::Json result;
    for (const auto& line : host.lines()) {
        auto at = line.find("E2E native ");
        if (at == std::string::npos) continue;
        auto message = platform::Json::parse(line.substr(at + 11), nullptr, false);
        events.push_back(message.value("event", ""));
        if (message.value("event", "") == "result") result = message["value"];
    }
    ASSERT_GE(events.size(), 4u);
    EXPECT_EQ(events[0], "progress");
    EXPECT_EQ(events[1], "ready");
    for (std::size_t i = 2; i + 1 < events.size(); ++i) EXPECT_EQ(events[i], "partial") << i;
    EXPECT_EQ(events.back(), "result");
    EXPECT_EQ(result["text"], "Hello world.");
    EXPECT_EQ(result["recordingHandle"], "e2e-dictation");

    auto head = wait_report(host, "wav-head", 5s);
    ASSERT_TRUE(head && head->is_array() && head->size() == 44u);
    std::string riff;
    for (int i = 0; i < 4; ++i) riff += static_cast<char>((*head)[i].get<int>());
    EXPECT_EQ(riff, "RIFF");
    auto wav = dictation_test::read_wav(recording(dir));
    EXPECT_EQ(wav.data_size, wav.file_size - 44);
    EXPECT_GE(wav.data_size, 32'000u);  // at least the second of tone
}

// A termination signal during a dictation runs the exit path: the recording is stopped and its
// file is whole. Two signals in a row end the process at once.
TEST(ShellDictation, TerminationSignalsEndTheProcessThroughTheExitPath) {
    for (bool twice : {false, true}) {
        SCOPED_TRACE(twice ? "two signals" : "one signal");
        const CaseFolder folder("nalvo-shell-signal-");
        const auto& dir = folder.path;
        dictation_test::PulseTestServer sound(dir / "pulse");
        auto failure = sound.start();
        ASSERT_TRUE(failure.empty()) << failure;
        sound.feed(microphone_input(0.0, 30.0));

        e2e::HostProcess host({SHELL_HOST}, shell_env(dir, sound));
        ASSERT_TRUE(wait_report(host, "started", 60s)) << "the page's speech.start was not accepted";
        ASSERT_TRUE(host.wait_line(
            [](const std::string& l) { return l.find("\"event\":\"ready\"") != std::string::npos; }, 30s));
        // A second of audio reaches the file first (its header counts whole seconds).
        ASSERT_TRUE(dictation_test::wait_for_header(recording(dir), 32'000, 60s))
            << "no second of audio reached the recording";
        if (twice) {
            // Different signals stay pending side by side; the second handled ends the process.
            ::kill(host.pid(), SIGTERM);
            ::kill(host.pid(), SIGINT);
        } else {
            ::kill(host.pid(), SIGTERM);
        }
        auto status = host.wait_exit(10s);
        ASSERT_TRUE(status) << "the shell did not end";
        if (twice) {
            // Whichever of the two a thread handled second ends the process with its number.
            EXPECT_TRUE(*status == 128 + SIGTERM || *status == 128 + SIGINT)
                << *status << ": not ended by the second signal";
        } else {
            EXPECT_EQ(*status, 0) << "ended without the exit path";
            auto wav = dictation_test::read_wav(recording(dir));
            EXPECT_EQ(wav.data_size, wav.file_size - 44);
            EXPECT_GE(wav.data_size, 16'000u);
        }
    }
}

} // namespace
