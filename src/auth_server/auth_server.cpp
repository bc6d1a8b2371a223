#include "auth_server/auth_server.hpp"

#include <thread>

#include <platform/utf8.hpp>

#include "auth_server/loopback_http.hpp"

namespace nalvo {

namespace {

constexpr std::chrono::milliseconds kRequestWait{250};

bool starts_with(const std::string& text, std::string_view prefix) { return text.rfind(prefix, 0) == 0; }

void serve_request(platform::App& app, auth::LoopbackRequest& request) {
    // Answers that the browser does not take are no concern of ours.
    if (starts_with(request.target(), "/auth/callback")) {
        (void)request.respond(200, "text/html; charset=utf-8", auth_sign_in_page());
        return;
    }
    if (starts_with(request.target(), "/auth/token")) {
        const auto& body = request.body();
        std::string address = kAuthCallbackPrefix + (platform::utf8::is_valid(body) ? body : std::string());
        if (app.get_window("main")) (void)app.emit(kAuthCallbackEvent, address);
        (void)request.respond(200, "text/plain", "ok");
        return;
    }
    (void)request.respond(404, "text/plain; charset=utf-8", "not found");
}

struct LoopEnd {
    std::shared_ptr<AuthServerState> state;
    ~LoopEnd() {
        {
            std::lock_guard lock(state->threads_mutex);
            --state->running_threads;
        }
        state->threads_done.notify_all();
    }
};

void auth_server_loop(platform::App& app, std::unique_ptr<auth::LoopbackHttpServer> server,
                      std::weak_ptr<AuthStopHandle> stop, std::shared_ptr<AuthServerState> state) {
    LoopEnd end{std::move(state)};
    for (;;) {
        {
            auto handle = stop.lock();
            if (!handle || handle->signalled.load()) break;
        }
        auto request = server->next(kRequestWait);
        if (request) serve_request(app, *request);
    }
    // The server and its port close here.
}

void auth_server_watchdog(std::shared_ptr<AuthServerState> state) {
    std::this_thread::sleep_for(state->lifetime);
    (void)stop_auth_server(*state);
}

// Takes the handle out only when it is still this start's one.
void withdraw(AuthServerState& state, const std::shared_ptr<AuthStopHandle>& handle) {
    handle->signalled.store(true);
    if (auto held = state.stop.lock(); held && **held == handle) (*held)->reset();
}

} // namespace

bool AuthServerState::wait_for_threads(std::chrono::milliseconds limit) {
    std::unique_lock lock(threads_mutex);
    return threads_done.wait_for(lock, limit, [this] { return running_threads == 0; });
}

platform::Status stop_auth_server(AuthServerState& state) {
    std::shared_ptr<AuthStopHandle> handle;
    {
        auto held = state.stop.lock();
        if (!held) return platform::fail(platform::kPoisonedLock);
        handle = std::move(**held);
    }
    if (handle) handle->signalled.store(true);
    return platform::ok();
}

platform::Result<std::uint16_t> start_auth_server(platform::App& app, const std::shared_ptr<AuthServerState>& state) {
    NALVO_TRY(stop_auth_server(*state));
    auto server = NALVO_TRY(auth::LoopbackHttpServer::start());
    auto port = server->port();

    auto handle = std::make_shared<AuthStopHandle>();
    {
        auto held = state->stop.lock();
        if (!held) return platform::fail(platform::kPoisonedLock);
        **held = handle;
    }
    {
        std::lock_guard lock(state->threads_mutex);
        ++state->running_threads;
    }
    try {
        std::thread(auth_server_loop, std::ref(app), std::move(server), std::weak_ptr<AuthStopHandle>(handle), state)
            .detach();
    } catch (const std::system_error& error) {
        {
            std::lock_guard lock(state->threads_mutex);
            --state->running_threads;
        }
        // The server was moved into the failed thread's arguments and is closed with them.
        withdraw(*state, handle);
        return platform::fail(error.what());
    }
    try {
        std::thread(auth_server_watchdog, state).detach();
    } catch (const std::system_error& error) {
        // Without its timer the server would outlive its 300 seconds: stop it now.
        withdraw(*state, handle);
        return platform::fail(error.what());
    }
    return port;
}

namespace {

platform::Result<std::shared_ptr<AuthServerState>> auth_server_state_arg(platform::App& app,
                                                                         const platform::CommandRequest& request) {
    auto state = app.state<AuthServerState>();
    if (!state)
        return platform::fail("state not managed for field `state` on command `" + request.name +
                              "`. You must call `.manage()` before using this command");
    return state;
}

} // namespace

void start_auth_server_command(platform::App& app, platform::CommandRequest& request) {
    auto state = auth_server_state_arg(app, request);
    if (!state) return request.responder.reject(state.error());
    auto port = start_auth_server(app, *state);
    if (!port) return request.responder.reject(port.error());
    request.responder.resolve(*port);
}

void stop_auth_server_command(platform::App& app, platform::CommandRequest& request) {
    auto state = auth_server_state_arg(app, request);
    if (!state) return request.responder.reject(state.error());
    if (auto stopped = stop_auth_server(**state); !stopped) return request.responder.reject(stopped.error());
    request.responder.resolve(nullptr);
}

} // namespace nalvo
