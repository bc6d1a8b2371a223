/*
 * Builds the harness for native-bridge tests on a shell with four windows and a scripted speech
 * worker. SetUp resets native state, creates the windows and installs scripted_worker. request
 * then sends "native_request" through a window with a fresh reply channel, and messages or
 * wait_messages read what reached that channel. Worker threads and the fixture share
 * running_workers and gate_open. TearDown opens the gate, waits until settled, clears the hooks
 * and drains both pools before destroying the shell.
 */
#include "native_fixture.hpp"

#include <thread>

#include "native_bridge/testing.hpp"
#include "windows_speech/recordings.hpp"

namespace nalvo::test {

// Counted up and down by scripted_worker; settle waits for zero.
std::atomic<int> running_workers{0};
std::atomic<bool> gate_open{false};

// Chooses its behaviour from args: a scripted "events" list, a "gate" wait, a "hold" until cancel
// or stop, or else a result echoing the method.
void scripted_worker(platform::App&, std::string id, std::string method, Json args, SpeechFlagsPtr flags) {
    ++running_workers;
    if (args.contains("events")) {
        for (const auto& step : args["events"]) send_native_event(id, step["event"].get<std::string>(), step["value"]);
    } else if (args.value("gate", false)) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        // The 10-second deadline ends a gated worker even if the gate never opens, so it cannot
        // hang.
        while (!gate_open && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        send_native_event(id, "result", nullptr);
    } else if (args.value("hold", false) && flags) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!flags->cancel && !flags->stop && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        // Cancel wins over stop: with both set, the error is sent.
        if (flags->cancel) send_native_event(id, "error", {{"code", "cancelled"}, {"message", "Speech cancelled."}});
        else send_native_event(id, "result", nullptr);
    } else {
        send_native_event(id, "result", {{"method", method}});
    }
    if (flags) remove_speech_flags(id, flags);
    --running_workers;
}

void NativeFixture::SetUp() {
    nalvo::testing::reset_native_state();
    // Each case starts with the gate closed, whatever the last case left.
    gate_open = false;
    shell_ = std::make_unique<nalvo::testing::ShellFixture>();
    desktop_ = &shell_->desktop();
    app_ = &shell_->app();
    set_speech_worker(&scripted_worker);
    for (const char* label : {"main", "quick-nalvo", "quick-nalvo-review-a1", "settings"}) {
        platform::WindowConfig config;
        config.label = label;
        ASSERT_TRUE(app_->create_window(config, ""));
    }
}

void NativeFixture::TearDown() {
    // Opening the gate first lets gated workers finish instead of running out their deadline
    // inside settle.
    gate_open = true;
    EXPECT_TRUE(settle()) << "a request or worker outlived the case";
    nalvo::testing::set_stage_write_hook(nullptr);
    nalvo::testing::fail_worker_start(false);
    if (app_) {
        app_->task_pool().wait_idle();
        app_->blocking_pool().wait_idle();
    }
    // The shell goes only after both pools are idle, so no queued task outlives it.
    shell_.reset();
    set_speech_worker(nullptr);
}

platform::CommandAnswer NativeFixture::request(const std::string& label, const std::string& id,
                                               const std::string& method, Json args, std::uint64_t* channel) {
    // Numbers grow per fixture, so each request's replies can be found by channel.
    auto number = next_channel_++;
    if (channel) *channel = number;
    Json payload = {{"id", id}, {"method", method}, {"args", std::move(args)}, {"reply", {{"__nalvoChannel", number}}}};
    return desktop_->invoke(label, "native_request", std::move(payload));
}

platform::CommandAnswer NativeFixture::cancel(const std::string& label, const std::string& id) {
    return desktop_->invoke(label, "native_cancel", Json{{"id", id}});
}

std::vector<Json> NativeFixture::messages(std::uint64_t channel) const {
    std::vector<Json> found;
    for (const auto& message : desktop_->channel_messages())
        if (message.channel == channel) found.push_back(message.message);
    return found;
}

bool NativeFixture::wait_messages(std::uint64_t channel, std::size_t n) {
    // Rescans every channel message on each pump, for up to 10 seconds.
    return desktop_->pump_until([&] { return messages(channel).size() >= n; }, std::chrono::seconds(10));
}

bool NativeFixture::settle() {
    if (!desktop_) return true;
    return desktop_->pump_until([] { return !has_pending_native_requests() && running_workers.load() == 0; },
                                std::chrono::seconds(10));
}

std::filesystem::path NativeFixture::recordings() const { return app_->paths().local_data / "speech-recordings"; }

// For example, script({{"partial", "a"}}) gives {"events":[{"event":"partial","value":"a"}]}, the
// form scripted_worker replays.
Json script(std::initializer_list<std::pair<const char*, Json>> steps) {
    Json events = Json::array();
    for (const auto& [event, value] : steps) events.push_back(Json{{"event", event}, {"value", value}});
    return Json{{"events", std::move(events)}};
}

// An empty string means the answer was not an error.
std::string rejection(const platform::CommandAnswer& answer) {
    const auto* error = std::get_if<platform::CommandError>(&answer);
    return error ? error->text : "";
}

bool resolved_null(const platform::CommandAnswer& answer) {
    const auto* value = std::get_if<Json>(&answer);
    return value && value->is_null();
}

} // namespace nalvo::test
