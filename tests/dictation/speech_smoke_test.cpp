/*
 * Tests the speech smoke check in two layers. Two tables call the release-configuration validator
 * and the transcript matcher directly. A fixture then runs the whole smoke run on a test shell
 * that has a synthetic model and a generated WAV. run() captures both output streams around the
 * call, then pumps the desktop until it records an exit code, so each case is judged on exit
 * status, standard output and standard error together.
 */
#include <regex>

#include <gtest/gtest.h>

#include "dictation/dictation_fixtures.hpp"
#include "speech_smoke.hpp"
#include "support/shell_fixture.hpp"
#include "windows_speech/wav_writer.hpp"
#include "windows_speech/worker.hpp"

namespace ws = nalvo::windows_speech;

namespace {

// Wraps text as the optional byte buffer the validator takes, so a row can pass std::nullopt for a
// configuration that is absent.
std::optional<std::vector<std::uint8_t>> bytes(std::string_view text) {
    return std::vector<std::uint8_t>(text.begin(), text.end());
}

// Builds a configuration from a header fragment and a raw JSON value for VITE_BACKEND_URL, so each
// row changes one thing. The backend is spliced in unquoted, which is how the row with 7 gets a
// non-string endpoint.
std::string config(std::string_view backend,
                   std::string_view head = R"("mode":"production","releaseRouting":true,"endpointsApproved":true)") {
    return "{" + std::string(head) + R"(,"endpoints":{"VITE_BACKEND_URL":)" + std::string(backend) +
           R"(,"VITE_TERVIX_API_URL":"https://t.example","VITE_POWERSYNC_URL":"https://p.example","VITE_SUPABASE_URL":"https://s.example"}})";
}

} // namespace

TEST(SpeechSmoke, ReleaseConfigurationTable) {
    struct Row {
        const char* name;
        std::optional<std::vector<std::uint8_t>> bytes;
        const char* code;  // nullptr: passes
    };
    // The header must hold exact values and types: mode "production", real booleans rather than
    // strings or nested objects, and no duplicate key. An absent or non-string endpoint counts as
    // missing. An endpoint must be lower-case https with a host, and must be neither a staging
    // name, localhost nor a loopback address.
    const Row rows[] = {
        {"valid", bytes(config(R"("https://api.example")")), nullptr},
        {"missing", std::nullopt, "production_frontend_missing"},
        {"an html page", bytes("<!doctype html><html></html>"), "production_frontend_invalid"},
        {"not an object", bytes("[1,2]"), "production_frontend_invalid"},
        {"development",
         bytes(config(R"("https://a.example")",
                      R"("mode":"development","releaseRouting":true,"endpointsApproved":true)")),
         "production_frontend_invalid"},
        {"approval nested",
         bytes(config(R"("https://a.example")", R"("mode":"production","releaseRouting":{"endpointsApproved":true})")),
         "production_frontend_invalid"},
        {"routing as text",
         bytes(config(R"("https://a.example")",
                      R"("mode":"production","releaseRouting":"true","endpointsApproved":true)")),
         "production_frontend_invalid"},
        {"endpoint absent",
         bytes(R"({"mode":"production","releaseRouting":true,"endpointsApproved":true,"endpoints":{}})"),
         "production_endpoint_missing"},
        {"endpoint a number", bytes(config("7")), "production_endpoint_missing"},
        {"capital scheme", bytes(config(R"("HTTPS://api.example")")), "production_endpoint_invalid"},
        {"plain http", bytes(config(R"("http://api.example")")), "production_endpoint_invalid"},
        {"scheme only", bytes(config(R"("https:/")")), "production_endpoint_invalid"},
        {"Staging", bytes(config(R"("https://Staging.api.example")")), "production_endpoint_invalid"},
        {"localhost", bytes(config(R"("https://LOCALHOST:8443")")), "production_endpoint_invalid"},
        {"loopback", bytes(config(R"("https://127.0.0.1/api")")), "production_endpoint_invalid"},
        {"duplicate key",
         bytes(config(R"("https://a.example")",
                      R"("mode":"production","releaseRouting":true,"endpointsApproved":true,"mode":"production")")),
         "production_frontend_invalid"},
    };
    for (const auto& row : rows) {
        auto checked = nalvo::check_release_configuration(row.bytes);
        if (row.code) {
            ASSERT_FALSE(checked) << row.name;
            EXPECT_EQ(checked.error(), row.code) << row.name;
        } else {
            EXPECT_TRUE(checked) << row.name << ": " << checked.error();
        }
    }
}

// A match ignores case, including É against é, the final full stop, and surrounding spaces,
// Unicode ones included: " Hello world. " matches "HELLO WORLD". A transcript of white space alone
// never matches, not even an empty phrase. A zero-width space is not white space, so it counts as
// content.
TEST(SpeechSmoke, TranscriptMatchTable) {
    struct Row {
        const char* transcript;
        const char* expected;
        bool matches;
    };
    const Row rows[] = {
        {" Hello world. ", "HELLO WORLD", true},
        {"\u00a0\u3000hello\u2003", "hello", true},
        {"   ", "", false},
        {"\t\n", "", false},
        {"\u00a0\u00a0", "", false},       // no-break spaces only
        {"\u3000", "", false},             // ideographic space only
        {"\u2028\u0085\u00a0", "", false}, // line separator, next line
        {"\u200b", "", true},              // zero-width space is not white space
        {"caf\u00c9", "caf\u00e9", true},
        {"goodbye", "hello", false},
    };
    for (const auto& row : rows)
        EXPECT_EQ(nalvo::transcript_matches(row.transcript, row.expected), row.matches) << row.transcript;
}

// Each test gets a fresh shell with the synthetic model hello.bin copied into its speech resources
// and settings whose model spec describes that file. SetUp also writes fixture.wav as 0.2 s of
// silence, 0.8 s of tone and 1.0 s of silence.
class SpeechSmokeRun : public ::testing::Test {
protected:
    void SetUp() override {
        shell_ = std::make_unique<nalvo::testing::ShellFixture>();
        auto& app = shell_->app();
        const auto model = dictation_test::model_file("hello.bin");
        std::filesystem::create_directories(app.paths().resources / "speech");
        std::filesystem::copy_file(model, app.paths().resources / "speech" / "hello.bin");
        settings_ = std::make_shared<ws::SpeechWorkerSettings>();
        settings_->model_spec = dictation_test::spec_of(model);
        app.manage(settings_);
        fixture_ = (shell_->root() / "fixture.wav").string();
        auto wav = ws::WavWriter::create(fixture_);
        ASSERT_TRUE(wav);
        std::vector<float> samples;
        dictation_test::append_silence(samples, 0.2);
        dictation_test::append_tone(samples, 0.8);
        dictation_test::append_silence(samples, 1.0);
        for (float x : samples) ASSERT_TRUE((*wav)->write(ws::pcm16_sample(x)));
        ASSERT_TRUE((*wav)->finalize());
    }

    // Runs the test with the arguments; answers (exit status, stdout, stderr).
    std::tuple<int, std::string, std::string> run(const std::vector<std::string>& args) {
        // args must contain "--speech-smoke", since the search has no end check; position tells
        // the smoke run where its own arguments begin.
        std::size_t position = 0;
        while (args[position] != "--speech-smoke") ++position;
        ::testing::internal::CaptureStdout();
        ::testing::internal::CaptureStderr();
        nalvo::run_speech_smoke_test(shell_->app(), args, position);
        auto out = ::testing::internal::GetCapturedStdout();
        auto err = ::testing::internal::GetCapturedStderr();
        // Output is captured only around the call. The exit status is read afterwards by pumping,
        // and -1 stands for a run that never asked to exit.
        shell_->desktop().pump_until([&] { return shell_->desktop().exit_code().has_value(); });
        return {shell_->desktop().exit_code().value_or(-1), out, err};
    }

    std::unique_ptr<nalvo::testing::ShellFixture> shell_;
    std::shared_ptr<ws::SpeechWorkerSettings> settings_;
    std::string fixture_;
};

// Standard output must be exactly one JSON line with keys in this order: any elapsed time, an
// engine equal to the runtime version, the locale as given, a lower-case hex SHA-256 equal to the
// spec's digest, and the pass marker. The extra "x" argument does not stop the run from passing.
TEST_F(SpeechSmokeRun, PassLine) {
    auto [status, out, err] =
        run({"nalvo-desktop", "--minimized", "--speech-smoke", fixture_, "en-US", "HELLO WORLD", "x"});
    EXPECT_EQ(status, 0);
    EXPECT_EQ(err, "");
    const std::regex line(
        R"re(\{"elapsedMs":[0-9]+,"engine":"([^"]{39})","locale":"en-US","modelSha256":"([0-9a-f]{64})","speechSmoke":"pass"\}\n)re");
    std::smatch match;
    ASSERT_TRUE(std::regex_match(out, match, line)) << out;
    EXPECT_EQ(match[1], speech::speech_runtime_version());
    EXPECT_EQ(match[2], settings_->model_spec->sha256_hex);
}

// The first three rows each give one more argument, so each run reports the next missing argument.
// A phrase the fixture does not say gives fixture_mismatch, an unknown locale gives
// unsupported_language and an unreadable path gives invalid_audio.
TEST_F(SpeechSmokeRun, FailureLines) {
    struct Row {
        std::vector<std::string> args;
        const char* code;
    };
    const std::vector<Row> rows = {
        {{"nalvo-desktop", "--speech-smoke"}, "missing_fixture"},
        {{"nalvo-desktop", "--speech-smoke", "FIXTURE"}, "missing_locale"},
        {{"nalvo-desktop", "--speech-smoke", "FIXTURE", "en"}, "missing_expected_phrase"},
        {{"nalvo-desktop", "--speech-smoke", "FIXTURE", "en", "goodbye"}, "fixture_mismatch"},
        {{"nalvo-desktop", "--speech-smoke", "FIXTURE", "xx", "hello"}, "unsupported_language"},
        {{"nalvo-desktop", "--speech-smoke", "/nonexistent/none.wav", "en", "hello"}, "invalid_audio"},
    };
    // Each row is taken by value so its FIXTURE placeholder can be replaced in the copy.
    for (auto row : rows) {
        SetUp();  // a fresh application (and fixture) per row: each run asks to exit once
        for (auto& arg : row.args)
            if (arg == "FIXTURE") arg = fixture_;
        auto [status, out, err] = run(row.args);
        EXPECT_EQ(status, 2) << row.code;
        EXPECT_EQ(out, "") << row.code;
        EXPECT_EQ(err, std::string("Windows speech smoke failed: ") + row.code + "\n");
    }
}

// The first shell is started as the running instance. A second launch built against it must still
// construct, run the check itself and exit 0 with a pass line.
TEST_F(SpeechSmokeRun, ASecondLaunchRunsTheTestItself) {
    ASSERT_TRUE(shell_->start());
    std::unique_ptr<nalvo::testing::ShellFixture> second;
    ASSERT_NO_THROW(second = std::make_unique<nalvo::testing::ShellFixture>(
                        *shell_, std::vector<std::string>{"nalvo-desktop", "--speech-smoke", fixture_, "en", "hello"}))
        << "handed over to the running instance";
    // The second shell gets the same settings, so it expects the same model spec.
    second->app().manage(settings_);
    ::testing::internal::CaptureStdout();
    second->start();
    second->desktop().pump_until([&] { return second->desktop().exit_code().has_value(); });
    auto out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(second->desktop().exit_code(), 0);
    EXPECT_NE(out.find(R"("speechSmoke":"pass")"), std::string::npos) << out;
    // The running instance heard nothing of it.
    shell_->desktop().pump();
    EXPECT_FALSE(shell_->desktop().exit_code().has_value());
}

// A fresh shell replaces the fixture's own, so it has neither the copied model nor the managed
// settings, and the run must fail with repair_required and status 2.
TEST_F(SpeechSmokeRun, ProductionModelIsRepairRequired) {
    shell_ = std::make_unique<nalvo::testing::ShellFixture>();
    auto [status, out, err] = run({"nalvo-desktop", "--speech-smoke", fixture_, "en", "hello"});
    EXPECT_EQ(status, 2);
    EXPECT_EQ(err, "Windows speech smoke failed: repair_required\n");
}
