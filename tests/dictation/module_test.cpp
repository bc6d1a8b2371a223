// The speech runtime as a module: what loading refuses, and the shell without it, where every
// speech request answers the code of a damaged installation and nothing else stops working.
#include <chrono>
#include <fstream>

#include <gtest/gtest.h>

#include <speech_runtime/module.hpp>

#include "native_bridge/native_bridge.hpp"
#include "native_bridge/testing.hpp"
#include "support/shell_fixture.hpp"
#include "windows_speech/speech_module.hpp"
#include "windows_speech/worker.hpp"

namespace ws = nalvo::windows_speech;
using namespace std::chrono_literals;
using platform::Json;

namespace {

// Each refusal is recognized by a fragment of the loader's error text, so the cases hold as long
// as the message names the cause.
TEST(SpeechModuleLoading, RefusesWhatIsNotTheModule) {
    // The process id in the name keeps test processes running side by side from sharing the
    // scratch file.
    const auto scratch = std::filesystem::temp_directory_path() / ("nalvo-module-" + std::to_string(::getpid()));
    std::filesystem::create_directories(scratch);
    // The file exists and has content, so loading fails at the header check rather than at the
    // path.
    std::ofstream(scratch / "libnalvo-speech.so") << std::string(4096, 'x');  // no ELF header
    struct Case {
        const char* name;
        std::filesystem::path path;
        const char* says;
    };
    // A missing path, a file that is not a shared object, and a real system library that loads but
    // has no module entry.
    const Case cases[] = {
        {"missing", scratch / "absent" / "libnalvo-speech.so", "No such file"},
        {"not a shared object", scratch / "libnalvo-speech.so", "invalid ELF header"},
        {"another library", "libm.so.6", "no module entry"},
    };
    for (const auto& c : cases) {
        const auto loaded = ws::load_speech_module(c.path);
        ASSERT_FALSE(loaded) << c.name;
        EXPECT_NE(loaded.error().find(c.says), std::string::npos) << c.name << ": " << loaded.error();
    }
    std::filesystem::remove_all(scratch);

    // The real module must agree with the linked runtime: the same version, and the same language
    // normalization, pt_BR reduced to pt.
    const auto module = ws::load_speech_module(SPEECH_MODULE_PATH);
    ASSERT_TRUE(module) << module.error();
    EXPECT_EQ((*module)->runtime_version(), speech::speech_runtime_version());
    EXPECT_EQ((*module)->normalize_language("pt_BR"), speech::Outcome<std::string>("pt"));
}

// SetUp clears native and job state and installs a null module before the worker is installed and
// the shell starts, so the worker finds no module from its first request.
class MissingSpeechModule : public ::testing::Test {
protected:
    void SetUp() override {
        nalvo::testing::reset_native_state();
        ws::testing::reset_speech_jobs();
        ws::testing::use_speech_module(nullptr);
        ws::install_speech_worker();
        ASSERT_TRUE(shell_.start());
    }
    void TearDown() override {
        // Watchdogs are awaited first, so each has finished before the linked module is restored
        // and the worker removed.
        EXPECT_TRUE(ws::testing::wait_for_watchdogs(10s));
        ws::testing::use_speech_module(&speech::linked_speech_module());
        nalvo::set_speech_worker(nullptr);
    }

    // The request's messages once it has ended.
    std::vector<Json> ask(const std::string& id, const std::string& method, Json args) {
        // A fresh channel per request tells its messages apart from earlier requests' in the
        // shared channel log.
        const auto channel = next_channel_++;
        Json payload = {
            {"id", id}, {"method", method}, {"args", std::move(args)}, {"reply", {{"__nalvoChannel", channel}}}};
        (void)shell_.desktop().invoke("main", "native_request", std::move(payload));
        auto of_channel = [&] {
            std::vector<Json> found;
            for (const auto& message : shell_.desktop().channel_messages())
                if (message.channel == channel) found.push_back(message.message);
            return found;
        };
        // Pumps until the channel's last message ends the request, for up to 10 s; on timeout
        // whatever arrived is returned and the size checks fail.
        shell_.desktop().pump_until(
            [&] {
                auto all = of_channel();
                return !all.empty() && (all.back()["event"] == "result" || all.back()["event"] == "error");
            },
            10s);
        return of_channel();
    }

    nalvo::testing::ShellFixture shell_;
    std::uint64_t next_channel_ = 1;
};

TEST_F(MissingSpeechModule, SpeechAnswersRepairRequiredAndTheShellStaysUp) {
    const Json repair = {
        {"code", "repair_required"},
        {"message", "Speech resources need repair. Reinstall Nalvo using the complete offline installer."}};
    const auto dictation = ask("dict-1", "speech.start", {{"lang", "en"}});
    ASSERT_EQ(dictation.size(), 1u);
    EXPECT_EQ(dictation[0]["event"], "error");
    EXPECT_EQ(dictation[0]["value"], repair);
    // The status says the installation needs repair, and answers again: the shell is still up and
    // no job was left holding the flag.
    for (const char* id : {"st-1", "st-2"}) {
        const auto status = ask(id, "speech.status", {{"lang", "en"}});
        ASSERT_EQ(status.size(), 1u);
        EXPECT_EQ(status[0]["event"], "result");
        EXPECT_EQ(status[0]["value"]["state"], "repair-required");
        EXPECT_TRUE(status[0]["value"]["resolvedLocale"].is_null());
        EXPECT_EQ(status[0]["value"]["supportedLocales"], Json::array());
    }
    // After the refusals no speech job is left active and no native request is left pending.
    EXPECT_FALSE(ws::speech_job_active().load());
    EXPECT_FALSE(nalvo::has_pending_native_requests());
}

} // namespace
