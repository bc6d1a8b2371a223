// The loopback sign-in server, reached over real sockets on 127.0.0.1.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include <gtest/gtest.h>

#include "auth_server/auth_server.hpp"
#include "services/http_test_server.hpp"
#include "support/shell_fixture.hpp"

namespace nalvo::testing {
namespace {

using platform::Json;
using namespace std::chrono_literals;

std::string base(int port) { return "http://127.0.0.1:" + std::to_string(port); }

// True once nothing answers on the port any more.
bool closes_within(int port, std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (http_request("GET", base(port) + "/", {}, 500).status == 0) return true;
        std::this_thread::sleep_for(20ms);
    }
    return false;
}

class AuthServer : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(shell.start());
        state = shell.app().state<AuthServerState>();
        ASSERT_TRUE(state);
    }
    void TearDown() override {
        (void)stop_auth_server(*state);
        // The request threads use the application: it must outlive them.
        EXPECT_TRUE(state->wait_for_threads(5s));
    }
    int start(const std::string& label = "main") {
        auto answer = shell.invoke(label, "start_auth_server");
        EXPECT_TRUE(json_value(answer).is_number_unsigned()) << error_text(answer);
        return json_value(answer).is_number() ? json_value(answer).get<int>() : 0;
    }
    std::vector<Json> callbacks() {
        std::vector<Json> payloads;
        for (const auto& event : shell.desktop().events())
            if (event.event == kAuthCallbackEvent && event.window_label == "main") payloads.push_back(event.payload);
        return payloads;
    }
    std::vector<Json> wait_for_callbacks(std::size_t count) {
        auto deadline = std::chrono::steady_clock::now() + 5s;
        while (callbacks().size() < count && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
        return callbacks();
    }

    ShellFixture shell;
    std::shared_ptr<AuthServerState> state;
};

TEST_F(AuthServer, ServesThePageTheTokenPathAndNothingElse) {
    int port = start("quick-nalvo");
    struct Case {
        std::string method, target;
        long status;
        std::string content_type, body;
    } cases[] = {
        {"GET", "/auth/callback", 200, "text/html; charset=utf-8", auth_sign_in_page()},
        {"GET", "/auth/callback?state=1", 200, "text/html; charset=utf-8", auth_sign_in_page()},
        {"POST", "/auth/callbackx", 200, "text/html; charset=utf-8", auth_sign_in_page()},
        {"GET", "/AUTH/TOKEN", 404, "text/plain; charset=utf-8", "not found"},
        {"GET", "/", 404, "text/plain; charset=utf-8", "not found"},
        {"GET", "/favicon.ico", 404, "text/plain; charset=utf-8", "not found"},
        {"POST", "/auth/token", 200, "text/plain", "ok"},
    };
    for (const auto& c : cases) {
        auto answer = http_request(c.method, base(port) + c.target, "x");
        EXPECT_EQ(answer.status, c.status) << c.target << answer.error;
        EXPECT_EQ(answer.content_type, c.content_type) << c.target;
        EXPECT_EQ(answer.body, c.body) << c.target;
    }
    EXPECT_NE(auth_sign_in_page().find("<title>Signing in...</title>"), std::string::npos);
}

TEST_F(AuthServer, TokenBodiesBecomeCallbackAddressesForEveryWindow) {
    int port = start();
    struct Case {
        std::string method, target, body, address;
    } cases[] = {
        {"POST", "/auth/token", "abc", "nalvo3://auth/callback#abc"},
        {"POST", "/auth/token", "", "nalvo3://auth/callback#"},
        {"GET", "/auth/token", "", "nalvo3://auth/callback#"},
        {"POST", "/auth/tokens", "access_token=a%20b&state=2", "nalvo3://auth/callback#access_token=a%20b&state=2"},
        {"POST", "/auth/token", "bad \xFF utf-8", "nalvo3://auth/callback#"},
        {"POST", "/auth/token", std::string(5000, 't'), "nalvo3://auth/callback#" + std::string(5000, 't')},
    };
    std::size_t sent = 0;
    for (const auto& c : cases) {
        auto answer = http_request(c.method, base(port) + c.target, c.body);
        EXPECT_EQ(answer.body, "ok") << c.body << answer.error;
        auto payloads = wait_for_callbacks(++sent);
        ASSERT_EQ(payloads.size(), sent);
        EXPECT_EQ(payloads.back(), Json(c.address));
    }
    // To all windows, not only the main one.
    std::set<std::string> labels;
    for (const auto& event : shell.desktop().events())
        if (event.event == kAuthCallbackEvent) labels.insert(event.window_label);
    EXPECT_TRUE(labels.contains("main") && labels.contains("quick-nalvo"));
}

TEST_F(AuthServer, NoEventWithoutAMainWindowAndNoHugeBodies) {
    int port = start();
    auto main = shell.app().get_window("main");
    ASSERT_TRUE(main);
    (void)main->destroy();
    shell.desktop().pump();
    ASSERT_FALSE(shell.app().get_window("main"));
    EXPECT_EQ(http_request("POST", base(port) + "/auth/token", "abc").body, "ok");
    auto huge = http_request("POST", base(port) + "/auth/token", std::string(2 * 1024 * 1024, 'x'));
    EXPECT_EQ(huge.status, 413);
    std::this_thread::sleep_for(50ms);
    EXPECT_TRUE(callbacks().empty());
}

TEST_F(AuthServer, AnIdleConnectionHoldsNothingUp) {
    int port = start();
    int idle = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(idle, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ::send(idle, "GET /auth/cal", 13, 0);
    auto answer = http_request("GET", base(port) + "/auth/callback", {}, 2000);
    EXPECT_EQ(answer.status, 200) << answer.error;
    ::close(idle);
}

TEST_F(AuthServer, EveryWayOfStoppingClosesThePort) {
    // Stop with nothing running, twice.
    EXPECT_EQ(json_value(shell.invoke("main", "stop_auth_server")), Json(nullptr));
    EXPECT_EQ(json_value(shell.invoke("main", "stop_auth_server")), Json(nullptr));

    int first = start();
    int second = start();
    EXPECT_NE(first, second);
    EXPECT_TRUE(closes_within(first, 2s));
    EXPECT_EQ(http_request("GET", base(second) + "/auth/callback").status, 200);

    EXPECT_EQ(json_value(shell.invoke("main", "stop_auth_server")), Json(nullptr));
    EXPECT_TRUE(closes_within(second, 2s));

    int third = start();
    shell.app().exit(0);  // every exit request stops the server
    shell.desktop().pump();
    EXPECT_TRUE(closes_within(third, 2s));
}

TEST_F(AuthServer, AServerEndsWhenItsLifetimeRunsOut) {
    state->lifetime = 300ms;
    int port = start();
    EXPECT_EQ(http_request("GET", base(port) + "/auth/callback").status, 200);
    EXPECT_TRUE(closes_within(port, 3s));
    EXPECT_TRUE(state->wait_for_threads(2s));
}

TEST_F(AuthServer, AReplacedHandleStillEndsItsServer) {
    int port = start();
    {
        // Another start's store replaced this one's handle without signalling it.
        auto held = state->stop.lock();
        ASSERT_TRUE(held);
        **held = std::make_shared<AuthStopHandle>();
    }
    EXPECT_TRUE(closes_within(port, 2s));
}

TEST_F(AuthServer, ABrokenStateLockIsReported) {
    state->stop.poison_for_test();
    EXPECT_EQ(error_text(shell.invoke("main", "start_auth_server")), platform::kPoisonedLock);
    EXPECT_EQ(error_text(shell.invoke("main", "stop_auth_server")), platform::kPoisonedLock);
}

} // namespace
} // namespace nalvo::testing
