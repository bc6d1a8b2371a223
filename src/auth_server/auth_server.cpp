#include "auth_server/auth_server.hpp"

#include <optional>
#include <thread>
#include <vector>

#include <platform/utf8.hpp>

#include "auth_server/loopback_http.hpp"

namespace nalvo {

namespace {

constexpr std::chrono::milliseconds kRequestWait{250};

bool starts_with(const std::string& text, std::string_view prefix) { return text.rfind(prefix, 0) == 0; }

// The browser names the server it means in Host: a foreign name is a page of another site
// that reached this port through its own DNS (rebinding), whatever the path.
std::optional<std::string> own_host(const auth::LoopbackRequest& request, std::uint16_t port) {
    auto host = request.header("host");
    if (!host) return std::nullopt;
    auto name = auth::ascii_lower(*host);
    auto suffix = ":" + std::to_string(port);
    if (name != "127.0.0.1" + suffix && name != "localhost" + suffix) return std::nullopt;
    return name;
}

// Browsers send Origin on every POST made by a page of another origin, and a page cannot
// leave it out; the sign-in page posts from the server's own origin (or without Origin).
bool from_own_origin(const auth::LoopbackRequest& request, const std::string& host) {
    auto origin = request.header("origin");
    return !origin || auth::ascii_lower(*origin) == "http://" + host;
}

// No other site may frame the sign-in page (it would post whatever fragment the framer put
// in its address), and the fragment's address never leaves it as a referrer or in a cache.
const std::vector<auth::LoopbackHeader> kSignInPageHeaders = {
    {"Content-Security-Policy", "frame-ancestors 'none'"},
    {"X-Frame-Options", "DENY"},
    {"Referrer-Policy", "no-referrer"},
    {"Cache-Control", "no-store"},
};

void serve_request(platform::App& app, auth::LoopbackRequest& request, std::uint16_t port) {
    // Answers that the browser does not take are no concern of ours.
    auto host = own_host(request, port);
    if (!host) {
        (void)request.respond(403, "text/plain; charset=utf-8", "forbidden");
        return;
    }
    if (starts_with(request.target(), "/auth/callback")) {
        (void)request.respond(200, "text/html; charset=utf-8", auth_sign_in_page(), kSignInPageHeaders);
        return;
    }
    if (starts_with(request.target(), "/auth/token")) {
        // Only the sign-in page's own POST: a GET, a preflight or a cross-site form, beacon
        // or no-cors fetch must neither plant a token nor break a sign-in in progress.
        if (request.method() != "POST") {
            (void)request.respond(405, "text/plain; charset=utf-8", "method not allowed", {{"Allow", "POST"}});
            return;
        }
        if (!from_own_origin(request, *host)) {
            (void)request.respond(403, "text/plain; charset=utf-8", "forbidden");
            return;
        }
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
        if (request) serve_request(app, *request, server->port());
    }
    // The server and its port close here, before the thread counts as ended (a parameter would
    // only go after the function's locals).
    server.reset();
}

// Takes the handle out only when it is still this start's one.
void withdraw(AuthServerState& state, const std::shared_ptr<AuthStopHandle>& handle) {
    handle->signalled.store(true);
    if (auto held = state.stop.lock(); held && **held == handle) (*held)->reset();
}

// Ends only the server of its own start: a sign-in restarted shortly before this timer
// fires keeps its new server for the whole lifetime. Watching the handle weakly lets a
// server that was stopped or replaced end at once rather than at this timer.
void auth_server_watchdog(std::shared_ptr<AuthServerState> state, std::weak_ptr<AuthStopHandle> own) {
    platform::wait_out(state->wait_lifetime, state->lifetime);
    if (auto handle = own.lock()) withdraw(*state, handle);
}

} // namespace

bool AuthServerState::wait_for_threads(std::chrono::milliseconds limit) {
    std::unique_lock lock(threads_mutex);
    return threads_done.wait_for(lock, limit, [this] { return running_threads == 0; });
}

platform::Status stop_auth_server(AuthServerState& state) {
    std::shared_ptr<AuthStopHandle> handle;
    {
        auto held = NALVO_TRY(state.stop.lock());
        handle = std::move(*held);
    }
    if (handle) handle->signalled.store(true);
    return platform::ok();
}

platform::Result<std::uint16_t> start_auth_server(platform::App& app, const std::shared_ptr<AuthServerState>& state) {
    NALVO_TRY(stop_auth_server(*state));
    auth::LoopbackLimits limits;
    limits.deadline = state->request_deadline;
    limits.clock = state->clock;
    auto server = NALVO_TRY(auth::LoopbackHttpServer::start(limits));
    auto port = server->port();

    auto handle = std::make_shared<AuthStopHandle>();
    {
        auto held = NALVO_TRY(state->stop.lock());
        *held = handle;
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
        std::thread(auth_server_watchdog, state, std::weak_ptr<AuthStopHandle>(handle)).detach();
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
