/*
 * Process-wide flag bytes and the handlers for run events, second launches and the end of the
 * process. At the ready event the main window is shown once, when setup left exactly
 * kShowMainAtReady set and no review hand-off is waiting. An exit request that arrives while
 * speech work is pending is deferred the first time: pending requests are cancelled and a thread
 * waits for them, then exits with 0. A second launch either starts native inbox capture or brings
 * the main window forward.
 */
#include "lib/run_events.hpp"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "auth_server/auth_server.hpp"
#include "native_bridge/native_bridge.hpp"
#include "quick_nalvo/quick_nalvo.hpp"
#include "quick_nalvo/review_state.hpp"

namespace nalvo {

// A function-local static: it is initialised once, on first use, and shared by the whole process.
std::atomic<std::uint8_t>& startup_flags() {
    static std::atomic<std::uint8_t> flags{0};
    return flags;
}

std::atomic<std::uint8_t>& exit_deferred() {
    static std::atomic<std::uint8_t> flag{0};
    return flag;
}

void reset_process_flags_for_test() {
    startup_flags().fetch_and(0);
    exit_deferred().exchange(0);
}

void show_main_window(platform::App& app) {
    auto steps = [&app] {
        auto window = app.get_window("main");
        if (!window) return;
        (void)window->set_decorations(false);
        (void)window->show();
        (void)window->unminimize();
        (void)window->set_focus();
    };
    // On the loop thread the steps run at once; otherwise they are posted to it. A missing main
    // window makes them do nothing.
    if (app.on_loop_thread()) steps();
    else app.post(steps);
}

namespace {

// True when any entry is pending or delivered but not yet completed. A missing ReviewState counts
// as false.
bool review_hand_off_waiting(platform::App& app) {
    auto state = app.state<ReviewState>();
    if (!state) return false;
    auto entries = state->entries.lock();
    // A broken lock cannot tell; showing the main window is the safer default then.
    if (!entries) return false;
    for (const auto& [label, entry] : **entries)
        if (!entry.review_completed && (entry.review_pending || entry.review_delivered)) return true;
    return false;
}

[[noreturn]] void fatal_thread_failure(const std::string& error) {
    std::fprintf(stderr, "failed to spawn thread: %s\n", error.c_str());
    std::fflush(stderr);
    std::_Exit(101);
}

} // namespace

void handle_run_event(platform::App& app, platform::RunEvent& event) {
    if (event.kind == platform::RunEvent::Kind::ready) {
        if (review_hand_off_waiting(app)) return;
        // Succeeds only when the flags are exactly 1, turning them into 5, so the window is shown
        // once. If the window was already shown (5), or any other bit such as kNativeInboxStarted
        // is set (3), nothing is shown.
        std::uint8_t expected = kShowMainAtReady;
        if (startup_flags().compare_exchange_strong(expected, kShowMainAtReady | kMainShownAtReady))
            show_main_window(app);
        return;
    }
    if (event.kind != platform::RunEvent::Kind::exit_requested || !event.exit) return;

    auto& request = *event.exit;
    // exchange(1) returns 0 only once, so only the first exit request with pending speech is
    // deferred; later ones go ahead.
    if (has_pending_speech_request() && exit_deferred().exchange(1) == 0) {
        // A restart request is not prevented, though speech requests are still cancelled.
        if (request.code() != platform::kRestartExitCode) request.prevent();
        for (const auto& id : pending_speech_request_ids()) cancel_native_request(id);
        if (auto started = app.spawn_thread([&app] { wait_for_speech_then_exit(app); }); !started)
            fatal_thread_failure(started.error());
    }
    (void)app.global_shortcut().unregister_all();
    if (auto auth = app.state<AuthServerState>()) (void)stop_auth_server(*auth);
}

// Any "--native-inbox" argument takes precedence over showing the main window. The cwd is not
// used.
void handle_second_instance(platform::App& app, std::vector<std::string> args, std::string) {
    for (const auto& arg : args) {
        if (arg == "--native-inbox") {
            start_native_inbox_capture(app);
            (void)app.emit("nalvo-native:capture", nullptr);
            return;
        }
    }
    show_main_window(app);
}

void wait_for_speech_then_exit(platform::App& app, std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (has_pending_speech_request() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    // Exits with 0 even when speech work is still pending after the limit.
    app.exit(0);
}

} // namespace nalvo
