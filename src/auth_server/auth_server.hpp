#pragma once
// The loopback sign-in server: a short-lived HTTP server on 127.0.0.1 that hands a browser
// sign-in's result back to the page as "desktop-shell:auth-callback".
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>

#include <platform/app.hpp>
#include <platform/mutex.hpp>
#include <platform/period_wait.hpp>

namespace nalvo {

namespace auth {
class LoopbackClock;
}

// The sending side of a running server's stop channel. The request thread watches it
// weakly: a signalled handle, or one that is gone, ends the server.
struct AuthStopHandle {
    std::atomic<bool> signalled{false};
};

// The running sign-in server, if any. Shared by the commands, the stop timers and the exit path.
struct AuthServerState {
    platform::Mutex<std::shared_ptr<AuthStopHandle>> stop;
    // How long a server may live after its start; tests shorten it.
    std::chrono::milliseconds lifetime{std::chrono::seconds(300)};
    // How a start's stop timer waits out the lifetime.
    platform::PeriodWait wait_lifetime;
    // How long one connection may take to send its whole request; tests shorten it.
    std::chrono::milliseconds request_deadline{std::chrono::seconds(10)};
    // The time those deadlines run on; none is the steady clock, tests step their own.
    std::shared_ptr<auth::LoopbackClock> clock;

    // Request threads still running (they hold the application), so a test can wait for them.
    std::mutex threads_mutex;
    std::condition_variable threads_done;
    int running_threads = 0;
    bool wait_for_threads(std::chrono::milliseconds limit);
};

inline constexpr const char* kAuthCallbackEvent = "desktop-shell:auth-callback";
inline constexpr const char* kAuthCallbackPrefix = "nalvo3://auth/callback#";

// Takes the stop handle out of the state and signals it; nothing happens with none.
platform::Status stop_auth_server(AuthServerState& state);

// Stops any running server and starts a new one; answers its port.
platform::Result<std::uint16_t> start_auth_server(platform::App& app, const std::shared_ptr<AuthServerState>& state);

// The sign-in page served on "/auth/callback".
const std::string& auth_sign_in_page();

void start_auth_server_command(platform::App& app, platform::CommandRequest& request);
void stop_auth_server_command(platform::App& app, platform::CommandRequest& request);

} // namespace nalvo
