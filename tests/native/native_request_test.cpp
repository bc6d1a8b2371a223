// native_request and native_cancel on the headless shell: the checks in their order, the
// registry, the dispatch through the worker seam, and delivery on each request's channel.
#include <fstream>
#include <thread>

#include "native_bridge/testing.hpp"
#include "native_bridge/validation.hpp"
#include "native_fixture.hpp"

namespace nalvo::test {
namespace {

// {"pad": "<n ASCII bytes>"} sized so the whole request is exactly `total` bytes as compact JSON.
Json padded_args(const std::string& id, const std::string& method, std::size_t total, const std::string& prefix = "") {
    // The probe is the same request with only the prefix as padding, so its compact size is the
    // fixed overhead. For example, a probe of 60 bytes and a total of 100 give 40 padding bytes.
    // Each 'a' needs no escaping and adds exactly one byte to the dump, so the result lands on
    // total. The total must be at least the probe's size.
    Json probe = {{"id", id}, {"method", method}, {"args", {{"pad", prefix}}}};
    auto base = probe.dump().size();
    return Json{{"pad", prefix + std::string(total - base, 'a')}};
}

// Every case here runs on the fixture's fresh maps and scripted worker, with nothing added.
class NativeRequestTest : public NativeFixture {};

// Each row breaks several rules at once, and the expected text shows which check answers first.
// The window check comes before the identifier check ("settings" with "bad_id"). The identifier
// check comes before the method check ("bad_id" with "qa.selected"). The QA gate comes before the
// size limit, and the size limit comes before service availability. The ownership checks come
// last.
TEST_F(NativeRequestTest, ChecksAnswerInTheirOrder) {
    // Eighty bytes is the longest identifier accepted, while the row with 81 is refused.
    const std::string id80(80, 'a');
    const std::size_t limit = native::kMaxRequestBytes;
    struct Case {
        std::string label, id, method;
        Json args;
        std::string expected;  // "" accepted
    } cases[] = {
        {"settings", "bad_id", "nope", Json::object(), "Unsupported window"},
        {"quick-nalvo-review-", "ok", "login.status", Json::object(), "Unsupported window"},
        {"main", "", "nope", Json::object(), "Invalid native request identifier"},
        {"main", std::string(81, 'a'), "speech.status", Json::object(), "Invalid native request identifier"},
        {"main", "under_score", "speech.status", Json::object(), "Invalid native request identifier"},
        {"main", "caf\xc3\xa9", "speech.status", Json::object(), "Invalid native request identifier"},
        {"main", "bad_id", "qa.selected", Json::object(), "Invalid native request identifier"},
        {"main", "ok", "Speech.status", Json::object(), "Unsupported native method"},
        {"main", "ok", "qa.other", Json::object(), "Unsupported native method"},
        {"main", "ok", "qa.selected", padded_args("ok", "qa.selected", limit + 1),
         "QA overrides are disabled in release builds"},
        {"quick-nalvo", "ok", "qa.environment", Json::object(), "QA overrides are disabled in release builds"},
        {"quick-nalvo", "ok", "login.status", padded_args("ok", "login.status", limit + 1),
         "Native request exceeds 33 MB"},
        {"quick-nalvo-review-a1", "ok", "login.status", padded_args("ok", "login.status", limit),
         "Native service unavailable on Windows"},
        // Escaped controls and multi-byte letters count as their written bytes.
        {"main", "esc", "login.status", padded_args("esc", "login.status", limit + 1, "\x01\n\"\xc3\xa9"),
         "Native request exceeds 33 MB"},
        {"main", "esc", "login.status", padded_args("esc", "login.status", limit, "\x01\n\"\xc3\xa9"),
         "Native service unavailable on Windows"},
        {"main", id80, "language.download", Json::object(), "Native service unavailable on Windows"},
        {"main", "ok", "speech.recordingInfo", {{"recordingHandle", "nobody"}}, "Recording belongs to another window"},
        {"main", "ok", "speech.recording", Json::object(), "Recording belongs to another window"},
        {"main",
         "ok",
         "speech.stop",
         {{"sessionId", "nothing"}},
         "Speech session belongs to another window or has ended"},
        {"main", "ok", "speech.stop", Json::object(), "Speech session belongs to another window or has ended"},
        {"main", id80, "speech.status", Json::object(), ""},
    };
    // Each case gets its own reply channel, so messages from one case can never be counted against
    // another.
    for (const auto& c : cases) {
        std::uint64_t channel = 0;
        auto answer = request(c.label, c.id, c.method, c.args, &channel);
        // An empty expected text marks the one accepted path, where the command resolves with null
        // and the work answers on the channel.
        if (c.expected.empty())
            EXPECT_TRUE(resolved_null(answer)) << c.label << " " << c.method << ": " << rejection(answer);
        else EXPECT_EQ(rejection(answer), c.expected) << c.label << " " << c.id.substr(0, 20) << " " << c.method;
        // Settling after every case shows that a refused request left nothing running or
        // registered. It also stops a reused id such as "ok" from meeting a still-pending twin.
        ASSERT_TRUE(settle());
        if (!c.expected.empty()) {
            // A refused request answers only through the command's rejection, never on its
            // channel.
            EXPECT_TRUE(messages(channel).empty()) << c.method;
        }
    }
    // None of the refusals above left an entry in the registry.
    EXPECT_FALSE(has_pending_native_requests());
}

// The no_method payload comes from "settings", which would be refused as an unsupported window,
// yet it fails on the missing key. This shows that decoding happens before any of the checks in
// the table above.
TEST_F(NativeRequestTest, UndecodableArgumentsFailBeforeTheChecks) {
    auto no_method = desktop_->invoke("settings", "native_request",
                                      Json{{"id", "a"}, {"args", nullptr}, {"reply", {{"__nalvoChannel", 1}}}});
    EXPECT_NE(rejection(no_method).find("missing required key method"), std::string::npos) << rejection(no_method);
    auto bad_reply = desktop_->invoke("main", "native_request",
                                      Json{{"id", "a"}, {"method", "speech.status"}, {"args", nullptr}, {"reply", 5}});
    // A reply that is a plain number rather than a channel object fails to decode.
    EXPECT_NE(rejection(bad_reply).find("reply"), std::string::npos) << rejection(bad_reply);
    // A binary body, rather than a JSON one, is refused before any field is read.
    auto raw = desktop_->invoke("main", "native_request", platform::RawBody{{1, 2}, {}});
    EXPECT_NE(rejection(raw).find("bytes payload"), std::string::npos) << rejection(raw);
    // Failures at decoding never reach the registry.
    EXPECT_FALSE(has_pending_native_requests());
}

// Odd i goes to main and even i to quick-nalvo, so the limit of 128 counts both windows together.
// The held workers keep every entry pending.
TEST_F(NativeRequestTest, RegistryHoldsAtMost128AcrossWindows) {
    for (int i = 0; i < 128; ++i)
        ASSERT_TRUE(resolved_null(
            request(i % 2 ? "main" : "quick-nalvo", "rec-" + std::to_string(i), "speech.start", {{"hold", true}})));
    // Capacity and duplicates share one refusal text, so the page cannot tell them apart.
    EXPECT_EQ(rejection(request("main", "one-more", "speech.status")),
              "Native request capacity exceeded or duplicate id");
    // Cancelling sets rec-0's cancel flag, and its held worker answers "cancelled" and leaves the
    // registry. Pumping until 127 ids remain waits for that.
    cancel_native_request("rec-0");
    ASSERT_TRUE(
        desktop_->pump_until([] { return pending_speech_request_ids().size() == 127; }, std::chrono::seconds(10)));
    // A duplicate of a pending identifier is refused from any window.
    EXPECT_EQ(rejection(request("quick-nalvo", "rec-1", "speech.status")),
              "Native request capacity exceeded or duplicate id");
    // rec-1 was made by main (1 is odd), so even its own window cannot reuse a pending identifier.
    EXPECT_EQ(rejection(request("main", "rec-1", "speech.status")), "Native request capacity exceeded or duplicate id");
    std::uint64_t channel = 0;
    // The slot freed by rec-0 takes exactly one new request.
    EXPECT_TRUE(resolved_null(request("main", "after-one-ended", "speech.status", Json::object(), &channel)));
    EXPECT_TRUE(wait_messages(channel, 1));
    // Cancelling both windows frees the held workers, so the teardown's settle need not wait out
    // their ten seconds.
    cancel_window_native_requests("main");
    cancel_window_native_requests("quick-nalvo");
}

// The stop is answered inside the command itself. Reading the channel without pumping shows the
// reply is already there when the command returns.
TEST_F(NativeRequestTest, StopAnswersOnItsOwnChannelBeforeTheCommandReturns) {
    std::uint64_t recording = 0;
    ASSERT_TRUE(resolved_null(request("main", "rec-1", "speech.start", {{"hold", true}}, &recording)));
    // Only the window that started a session may stop it.
    EXPECT_EQ(rejection(request("quick-nalvo", "stop-0", "speech.stop", {{"sessionId", "rec-1"}})),
              "Speech session belongs to another window or has ended");

    std::uint64_t stop = 0;
    ASSERT_TRUE(resolved_null(request("main", "stop-1", "speech.stop", {{"sessionId", "rec-1"}}, &stop)));
    auto answered = messages(stop);  // no pumping since the answer
    ASSERT_EQ(answered.size(), 1u);
    EXPECT_EQ(answered[0], (Json{{"id", "stop-1"}, {"event", "result"}, {"value", nullptr}}));
    // Stop ends the recording normally: the stop flag, not the cancel flag.
    ASSERT_TRUE(wait_messages(recording, 1));
    EXPECT_EQ(messages(recording)[0]["event"], "result");
}

// speech.status gets no speech flags, so a stop naming it has nothing to set. It is refused with
// "session_ended" and nothing is sent on its channel.
TEST_F(NativeRequestTest, StopOfARequestWithoutFlagsIsSessionEnded) {
    ASSERT_TRUE(resolved_null(request("main", "status-1", "speech.status", {{"gate", true}})));
    std::uint64_t stop = 0;
    EXPECT_EQ(rejection(request("main", "stop-1", "speech.stop", {{"sessionId", "status-1"}}, &stop)), "session_ended");
    EXPECT_TRUE(messages(stop).empty());
    // Opening the gate lets the status worker return "result" null, so the teardown's settle can
    // finish.
    gate_open = true;
}

// The script sends a progress message, then the terminal "result", then two more messages. Only
// the first two reach the channel, because everything after the terminal message is dropped.
TEST_F(NativeRequestTest, MessagesAfterTheTerminalOneAreDropped) {
    std::uint64_t channel = 0;
    auto steps =
        script({{"progress", {{"phase", "loading-model"}}}, {"result", 2}, {"partial", "late"}, {"error", "late"}});
    ASSERT_TRUE(resolved_null(request("main", "status-1", "speech.status", steps, &channel)));
    ASSERT_TRUE(settle());
    auto got = messages(channel);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0]["event"], "progress");
    EXPECT_EQ(got[1], (Json{{"id", "status-1"}, {"event", "result"}, {"value", 2}}));
    // An event for an id that was never registered goes to no channel and changes nothing.
    send_native_event("never-registered", "result", nullptr);
    EXPECT_EQ(messages(channel).size(), 2u);
}

// A download that ends, here with an error, tells every window that the models changed. The four
// events counted below all carry the same payload, and each reaches its window before the
// request's own terminal reply.
TEST_F(NativeRequestTest, ModelDownloadEndEmitsModelsChangedBeforeTheReply) {
    std::uint64_t channel = 0;
    Json error = {{"code", "repair_required"}, {"message", "m"}};
    ASSERT_TRUE(resolved_null(
        request("quick-nalvo", "dl-1", "speech.download", script({{"progress", 1}, {"error", error}}), &channel)));
    ASSERT_TRUE(wait_messages(channel, 2));
    Json expected = {{"role", "speech"}, {"event", "error"}, {"value", error}};
    std::size_t windows = 0;
    for (const auto& event : desktop_->events())
        if (event.event == "nalvo-native:models-changed") {
            EXPECT_EQ(event.payload, expected);
            ++windows;
        }
    EXPECT_EQ(windows, 4u);
    auto log = desktop_->log();
    // An entry that is missing gets position log.size(), which sorts after everything. Any
    // EXPECT_LT below then fails instead of passing by accident.
    auto position = [&](const std::string& prefix) {
        for (std::size_t i = 0; i < log.size(); ++i)
            if (log[i].starts_with(prefix)) return i;
        return log.size();
    };
    auto reply = position("channel:quick-nalvo:" + std::to_string(channel) + ":{\"id\":\"dl-1\",\"event\":\"error\"");
    // The broadcast to main is logged before quick-nalvo's error reply.
    EXPECT_LT(position("event:main:nalvo-native:models-changed"), reply);
    // Scripted order is kept on the channel, so the progress message comes before the terminal
    // reply.
    EXPECT_LT(position("channel:quick-nalvo:" + std::to_string(channel) + ":{\"id\":\"dl-1\",\"event\":\"progress\""),
              reply);
}

// A reply channel whose every send fails, with a fixed id and the label "main".
class FailingChannel final : public platform::ReplyChannel {
public:
    platform::Status send(const Json&) override { return platform::fail("the page is gone"); }
    std::uint64_t id() const override { return 99; }
    const std::string& window_label() const override { return label_; }

private:
    std::string label_ = "main";
};

// native_request is called directly with the failing channel. The command still succeeds, each
// failed delivery is written to stderr, and settle shows the request leaving the registry anyway.
TEST_F(NativeRequestTest, UndeliverableReplyIsLoggedAndTheRequestStillEnds) {
    ::testing::internal::CaptureStderr();
    ASSERT_TRUE(
        native_request(*app_, "main", "status-1", "speech.status", Json::object(), std::make_shared<FailingChannel>()));
    ASSERT_TRUE(settle());
    auto written = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(written.find("[Nalvo native] Could not deliver native reply: the page is gone\n"), std::string::npos)
        << written;
}

TEST_F(NativeRequestTest, SpeechMethodsAreRefusedWhileNoWorkerIsInstalled) {
    // Removing the worker makes every speech method unavailable, the same answer as an unsupported
    // service.
    set_speech_worker(nullptr);
    for (const char* method : {"speech.status", "speech.start", "speech.transcribe", "speech.download"}) {
        std::uint64_t channel = 0;
        EXPECT_EQ(rejection(request("main", "req-1", method, Json::object(), &channel)),
                  "Native service unavailable on Windows")
            << method;
        EXPECT_TRUE(messages(channel).empty());
    }
    EXPECT_FALSE(has_pending_native_requests());
    // A refused request creates no speech flags.
    EXPECT_EQ(speech_flags("req-1"), nullptr);
    // A refused "speech.start" leaves no owner behind.
    auto read =
        desktop_->invoke("main", "speech_recording", Json{{"sessionId", "req-1"}, {"offset", 0}, {"length", 1}});
    EXPECT_EQ(rejection(read), "Recording belongs to another window");
}

TEST_F(NativeRequestTest, WorkerThatCannotStartLeavesNothingAndKeepsTheEarlierOwner) {
    // quick-nalvo's finished recording keeps its owner entry (the fake worker writes no file).
    std::uint64_t first = 0;
    // Without "hold", the recording ends at once, yet its owner entry for quick-nalvo stays.
    ASSERT_TRUE(resolved_null(request("quick-nalvo", "rec-1", "speech.start", Json::object(), &first)));
    ASSERT_TRUE(wait_messages(first, 1));
    ASSERT_TRUE(settle());

    // While the worker cannot start, both start and status answer "busy". Nothing is registered,
    // no flags are made, and quick-nalvo's ownership of rec-1 is not taken over by main's attempt.
    nalvo::testing::fail_worker_start(true);
    EXPECT_EQ(rejection(request("main", "rec-1", "speech.start")), "busy");
    EXPECT_EQ(rejection(request("main", "status-1", "speech.status")), "busy");
    nalvo::testing::fail_worker_start(false);
    EXPECT_FALSE(has_pending_native_requests());
    EXPECT_EQ(speech_flags("rec-1"), nullptr);
    EXPECT_EQ(is_recording_owner("rec-1", "quick-nalvo"), platform::Result<bool>(true));
    EXPECT_EQ(is_recording_owner("rec-1", "main"), platform::Result<bool>(false));
}

// A retained .wav file named by the identifier blocks a new start. The file's contents stay
// untouched, and no owner or registry entry is left behind.
TEST_F(NativeRequestTest, StartNeverTakesARetainedRecording) {
    std::filesystem::create_directories(recordings());
    { std::ofstream(recordings() / "taken-1.wav") << "RIFF kept"; }
    std::uint64_t channel = 0;
    EXPECT_EQ(rejection(request("main", "taken-1", "speech.start", Json::object(), &channel)),
              "Recording identifier already names a retained recording");
    EXPECT_TRUE(messages(channel).empty());
    EXPECT_FALSE(has_pending_native_requests());
    EXPECT_EQ(is_recording_owner("taken-1", "main"), platform::Result<bool>(false));
    std::ifstream kept(recordings() / "taken-1.wav");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), "RIFF kept");
    // The check comes after the registry's, as an ownership check.
    ASSERT_TRUE(resolved_null(request("main", "taken-2", "speech.start", {{"hold", true}})));
    // A second start with a pending identifier is answered by the registry's duplicate refusal.
    EXPECT_EQ(rejection(request("main", "taken-2", "speech.start")),
              "Native request capacity exceeded or duplicate id");
    // Cancelling frees the held worker before teardown.
    cancel_native_request("taken-2");
}

// Cancelling an unknown id, even one that is not a valid identifier and comes from an unsupported
// window, resolves with null.
TEST_F(NativeRequestTest, CancelRules) {
    EXPECT_TRUE(resolved_null(cancel("main", "unknown")));
    EXPECT_TRUE(resolved_null(cancel("settings", "not_an_identifier")));
    std::uint64_t recording = 0, status = 0;
    ASSERT_TRUE(resolved_null(request("main", "rec-1", "speech.start", {{"hold", true}}, &recording)));
    ASSERT_TRUE(resolved_null(request("main", "status-1", "speech.status", {{"gate", true}}, &status)));
    // Cancelling another window's request is refused, and the request stays pending.
    EXPECT_EQ(rejection(cancel("quick-nalvo", "rec-1")), "Native request belongs to another window");
    EXPECT_TRUE(has_pending_speech_request());
    // Cancelling a request without flags changes nothing: it still answers its result.
    EXPECT_TRUE(resolved_null(cancel("main", "status-1")));
    // rec-1 has flags, so cancelling it sets the cancel flag, and its held worker answers an error
    // with the code "cancelled".
    EXPECT_TRUE(resolved_null(cancel("main", "rec-1")));
    ASSERT_TRUE(wait_messages(recording, 1));
    EXPECT_EQ(messages(recording)[0]["value"]["code"], "cancelled");
    gate_open = true;
    ASSERT_TRUE(wait_messages(status, 1));
    EXPECT_EQ(messages(status)[0]["event"], "result");
}

// Locks are broken one at a time, and each stage shows how the commands that need that lock
// answer. A broken flags lock gives "busy" for a start and "session_ended" for a stop. A broken
// owners or pending lock gives the poisoned text. With the registry broken,
// has_pending_native_requests reports true, while the speech queries report nothing pending.
TEST_F(NativeRequestTest, BrokenLocksAnswerAsDocumented) {
    auto& maps = nalvo::testing::native_state();
    ASSERT_TRUE(resolved_null(request("main", "status-1", "speech.status", {{"gate", true}})));

    maps.flags.poison_for_test();
    EXPECT_EQ(rejection(request("main", "rec-1", "speech.start")), "busy");
    EXPECT_EQ(rejection(request("main", "stop-1", "speech.stop", {{"sessionId", "status-1"}})), "session_ended");
    maps.owners.poison_for_test();
    EXPECT_EQ(rejection(request("main", "rec-2", "speech.start")), kPoisoned);
    EXPECT_EQ(rejection(request("main", "info-1", "speech.recordingInfo", {{"sessionId", "x"}})), kPoisoned);
    EXPECT_EQ(rejection(request("main", "tr-1", "speech.transcribe", {{"recordingHandle", "x"}})), kPoisoned);

    maps.pending.poison_for_test();
    EXPECT_EQ(rejection(request("main", "status-2", "speech.status")), kPoisoned);
    EXPECT_EQ(rejection(cancel("main", "status-1")), kPoisoned);
    EXPECT_TRUE(has_pending_native_requests());
    EXPECT_FALSE(has_pending_speech_request());
    EXPECT_TRUE(pending_speech_request_ids().empty());
    cancel_window_native_requests("main");  // skips what needs the registry
    gate_open = true;
    // The gated worker's reply is dropped on the broken registry.
    ASSERT_TRUE(desktop_->pump_until([] { return running_workers.load() == 0; }, std::chrono::seconds(10)));
    // The maps are restored so that the teardown's settle and later cases do not meet the broken
    // locks.
    nalvo::testing::reset_native_state();
}

} // namespace
} // namespace nalvo::test
