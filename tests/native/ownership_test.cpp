// Window ownership and cancellation: the selections of the two window cancellers, document
// release and the owner map, the exit deferral that cancels speech work, and the maps under
// concurrent use.
#include <algorithm>
#include <thread>

#include "lib/run_events.hpp"
#include "native_bridge/testing.hpp"
#include "native_fixture.hpp"

namespace nalvo::test {
namespace {

// For window main, start, transcribe, generate and the sign-in are both interactive and
// cancellable. Status and recordingInfo are cancellable only, and the downloads are neither.
// Entries that belong to quick-nalvo are never picked for main.
TEST(WindowSelections, PredicatesPickByWindowAndMethod) {
    struct Case {
        const char* entry_label;
        const char* method;
        bool interactive, cancellable;
    } cases[] = {
        {"main", "speech.start", true, true},          {"main", "speech.transcribe", true, true},
        {"main", "language.generate", true, true},     {"main", "auth.signInWithApple", true, true},
        {"main", "speech.status", false, true},        {"main", "speech.recordingInfo", false, true},
        {"main", "speech.download", false, false},     {"main", "language.download", false, false},
        {"quick-nalvo", "speech.start", false, false}, {"quick-nalvo", "speech.status", false, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(is_window_interactive_request("main", c.entry_label, c.method), c.interactive)
            << c.entry_label << " " << c.method;
        EXPECT_EQ(is_window_cancellable_request("main", c.entry_label, c.method), c.cancellable)
            << c.entry_label << " " << c.method;
    }
}

class OwnershipTest : public NativeFixture {
protected:
    // Waits for the first message and returns the last one's error code, or its event name when it
    // is not an error. The text "<no message>" means the bounded wait ran out.
    std::string terminal_code(std::uint64_t channel) {
        if (!wait_messages(channel, 1)) return "<no message>";
        auto message = messages(channel).back();
        return message["event"] == "error" ? message["value"].value("code", "") : message["event"].get<std::string>();
    }
};

TEST_F(OwnershipTest, WindowCancellersReachOnlyTheirWindow) {
    std::uint64_t rec_main = 0, tr_main = 0, rec_quick = 0;
    ASSERT_TRUE(resolved_null(request("main", "rec-m", "speech.start", {{"hold", true}}, &rec_main)));
    ASSERT_TRUE(resolved_null(request("main", "tr-m", "speech.transcribe", {{"hold", true}}, &tr_main)));
    ASSERT_TRUE(resolved_null(request("quick-nalvo", "rec-q", "speech.start", {{"hold", true}}, &rec_quick)));

    // The interactive canceller ends main's start and transcribe and raises main's document
    // generation from 0 to 1. It leaves quick-nalvo's recording pending and its counter at 0.
    cancel_window_interactive_requests("main");
    EXPECT_EQ(terminal_code(rec_main), "cancelled");
    EXPECT_EQ(terminal_code(tr_main), "cancelled");
    EXPECT_EQ(pending_speech_request_ids(), std::vector<std::string>{"rec-q"});
    EXPECT_EQ(document_generation("main"), platform::Result<std::uint64_t>(1));
    EXPECT_EQ(document_generation("quick-nalvo"), platform::Result<std::uint64_t>(0));

    cancel_window_native_requests("quick-nalvo");
    EXPECT_EQ(terminal_code(rec_quick), "cancelled");
    EXPECT_EQ(document_generation("quick-nalvo"), platform::Result<std::uint64_t>(1));
}

// Both recordings end at once but keep their owner entries, which release_window_document then
// drops by window.
TEST_F(OwnershipTest, ReleaseDropsOnlyThatWindowsOwners) {
    for (auto [label, id] : {std::pair{"main", "rec-m"}, std::pair{"quick-nalvo", "rec-q"}}) {
        std::uint64_t channel = 0;
        ASSERT_TRUE(resolved_null(request(label, id, "speech.start", Json::object(), &channel)));
        ASSERT_TRUE(wait_messages(channel, 1));
    }
    ASSERT_TRUE(settle());
    EXPECT_EQ(document_generation("never-seen"), platform::Result<std::uint64_t>(0));
    // Releasing a label that was never seen still starts its counter and raises it from 0 to 1.
    release_window_document("never-seen");
    EXPECT_EQ(document_generation("never-seen"), platform::Result<std::uint64_t>(1));

    EXPECT_EQ(rejection(request("main", "info-1", "speech.recordingInfo", {{"recordingHandle", "rec-q"}})),
              "Recording belongs to another window");
    // Each release raises the counter, so two releases give 2. Only main's owner is dropped, and
    // quick-nalvo's stays.
    release_window_document("main");
    release_window_document("main");
    EXPECT_EQ(document_generation("main"), platform::Result<std::uint64_t>(2));
    EXPECT_EQ(is_recording_owner("rec-m", "main"), platform::Result<bool>(false));
    EXPECT_EQ(is_recording_owner("rec-q", "quick-nalvo"), platform::Result<bool>(true));
    EXPECT_EQ(rejection(request("main", "info-2", "speech.recordingInfo", {{"sessionId", "rec-m"}})),
              "Recording belongs to another window");

    // A broken counter lock leaves counters and owners alone.
    nalvo::testing::native_state().generations.poison_for_test();
    release_window_document("quick-nalvo");
    EXPECT_EQ(is_recording_owner("rec-q", "quick-nalvo"), platform::Result<bool>(true));
    nalvo::testing::reset_native_state();
}

// The first exit request while speech work runs is prevented and cancels the recording. The exit
// then comes with code 0 well within five seconds, even though the gated status query is still
// waiting. The deferral happens only once per process, and a restart exit code is never held back,
// though it still cancels the recording.
TEST_F(OwnershipTest, ExitIsHeldBackOnceWhileSpeechRunsAndNeverForARestart) {
    reset_process_flags_for_test();
    std::uint64_t channel = 0;
    ASSERT_TRUE(resolved_null(request("main", "rec-1", "speech.start", {{"hold", true}}, &channel)));
    ASSERT_TRUE(resolved_null(request("main", "status-1", "speech.status", {{"gate", true}})));
    platform::ExitRequest quit(0);
    platform::RunEvent event{platform::RunEvent::Kind::exit_requested, &quit};
    auto started = std::chrono::steady_clock::now();
    handle_run_event(*app_, event);
    EXPECT_TRUE(quit.prevented());
    EXPECT_EQ(terminal_code(channel), "cancelled");
    ASSERT_TRUE(desktop_->pump_until([&] { return desktop_->exit_code().has_value(); }, std::chrono::seconds(6)));
    EXPECT_EQ(desktop_->exit_code(), 0);
    // The waiting status query does not keep the exit waiting.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
    gate_open = true;

    // A second request, with speech work still pending, is not held back.
    ASSERT_TRUE(resolved_null(request("main", "rec-2", "speech.start", {{"hold", true}})));
    platform::ExitRequest again(0);
    platform::RunEvent second{platform::RunEvent::Kind::exit_requested, &again};
    handle_run_event(*app_, second);
    EXPECT_FALSE(again.prevented());
    cancel_native_request("rec-2");
    ASSERT_TRUE(settle());

    reset_process_flags_for_test();
    ASSERT_TRUE(resolved_null(request("main", "rec-3", "speech.start", {{"hold", true}}, &channel)));
    platform::ExitRequest restart(platform::kRestartExitCode);
    platform::RunEvent third{platform::RunEvent::Kind::exit_requested, &restart};
    handle_run_event(*app_, third);
    EXPECT_FALSE(restart.prevented());
    EXPECT_EQ(terminal_code(channel), "cancelled");
    ASSERT_TRUE(settle());
    // The second waiter asks to exit once the cancelled recording has left the registry.
    auto exits = [&] {
        auto log = desktop_->log();
        return std::count(log.begin(), log.end(), "exit:0");
    };
    EXPECT_TRUE(desktop_->pump_until([&] { return exits() == 2; }, std::chrono::seconds(6)));
    reset_process_flags_for_test();
    ASSERT_TRUE(settle());
    // The detached waiters may still be returning from their last post into the desktop, and
    // nothing can be joined: this case's application stays alive (the process ends by _exit in
    // the shell, so the same holds there).
    static auto* outliving = new std::vector<std::unique_ptr<nalvo::testing::ShellFixture>>();
    std::error_code ignored;
    std::filesystem::remove_all(shell_->root(), ignored);
    outliving->push_back(std::move(shell_));
    app_ = nullptr;
    desktop_ = nullptr;
}

// Setting exit_deferred to 1 skips the first hold-back. The gated worker ignores its cancel flag,
// so it stays pending, and only the 200 ms limit can make wait_for_speech_then_exit exit.
TEST_F(OwnershipTest, DeferredExitComesWithinItsLimitWhenSpeechIgnoresCancellation) {
    reset_process_flags_for_test();
    exit_deferred().store(1);  // as after the first, held-back request
    ASSERT_TRUE(resolved_null(request("main", "rec-stuck", "speech.start", {{"gate", true}})));
    cancel_native_request("rec-stuck");  // the gated worker ignores its flags
    ASSERT_TRUE(has_pending_speech_request());
    constexpr auto kLimit = std::chrono::milliseconds(200);
    const auto started = std::chrono::steady_clock::now();
    std::thread waiter([this, kLimit] { wait_for_speech_then_exit(*app_, kLimit); });
    // Well before the gated worker's own ten seconds run out, so only the limit can end the wait.
    const bool exited =
        desktop_->pump_until([&] { return desktop_->exit_code().has_value(); }, std::chrono::seconds(5));
    const auto elapsed = std::chrono::steady_clock::now() - started;
    const bool still_running = has_pending_speech_request();
    // The gate is opened before the join, so the worker and the waiter thread can both return.
    gate_open = true;
    waiter.join();
    EXPECT_TRUE(still_running);
    EXPECT_TRUE(exited);
    EXPECT_EQ(desktop_->exit_code(), 0);
    // The exit came no sooner than the limit and long before the worker's own bound, while the
    // recording was still pending.
    EXPECT_GE(elapsed, kLimit);
    EXPECT_LT(elapsed, std::chrono::seconds(5));
    reset_process_flags_for_test();
}

// Even i goes to quick-nalvo and odd i to main. One thread floods every id with "partial" events,
// while another keeps querying the maps and releasing an unrelated label. The two cancellers then
// end all 24 recordings, because speech.start is interactive for main.
TEST_F(OwnershipTest, MapsStayConsistentUnderConcurrentUse) {
    constexpr int kRequests = 24;
    std::vector<std::uint64_t> channels(kRequests);
    for (int i = 0; i < kRequests; ++i)
        ASSERT_TRUE(resolved_null(request(i % 2 ? "main" : "quick-nalvo", "rec-" + std::to_string(i), "speech.start",
                                          {{"hold", true}}, &channels[i])));
    std::atomic<bool> stop{false};
    std::thread sender([&] {
        for (int round = 0; !stop; ++round)
            for (int i = 0; i < kRequests; ++i) send_native_event("rec-" + std::to_string(i), "partial", round);
    });
    std::thread reader([&] {
        while (!stop) {
            (void)has_pending_speech_request();
            (void)pending_speech_request_ids();
            (void)document_generation("main");
            (void)is_recording_owner("rec-1", "main");
            release_window_document("review-elsewhere");
        }
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    cancel_window_interactive_requests("main");
    cancel_window_native_requests("quick-nalvo");
    bool drained = settle();
    // The threads stop only after settle, so the drain happens under full concurrent load.
    stop = true;
    sender.join();
    reader.join();
    ASSERT_TRUE(drained);
    // Each channel ends with "cancelled" and holds only "partial" messages before it, so no event
    // slipped in after the terminal message.
    for (int i = 0; i < kRequests; ++i) {
        auto got = messages(channels[i]);
        ASSERT_FALSE(got.empty());
        EXPECT_EQ(got.back()["value"]["code"], "cancelled") << i;
        for (std::size_t m = 0; m + 1 < got.size(); ++m) EXPECT_EQ(got[m]["event"], "partial");
    }
}

} // namespace
} // namespace nalvo::test
