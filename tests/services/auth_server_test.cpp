// The loopback sign-in server, reached over real sockets on 127.0.0.1.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "auth_server/auth_server.hpp"
#include "auth_server/loopback_http.hpp"
#include "services/http_test_server.hpp"
#include "services/stepped_clock.hpp"
#include "support/accept_faults.hpp"
#include "support/period_gate.hpp"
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

int connect_to(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    timeval limit{8, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    return fd;
}

// A connection that has sent `bytes` and waits.
int connect_sending(int port, const std::string& bytes) {
    int fd = connect_to(port);
    EXPECT_GE(fd, 0);
    ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    return fd;
}

// Everything the server answers until it closes; empty when it resets or says nothing.
std::string read_answer(int fd) {
    std::string answer;
    char buffer[4096];
    for (;;) {
        auto got = ::recv(fd, buffer, sizeof buffer, 0);
        if (got <= 0) return got == 0 ? answer : std::string();
        answer.append(buffer, static_cast<std::size_t>(got));
    }
}

// Sends `head` (the request line and headers, each ending in CRLF) and `body` as written,
// with a Content-Length that matches the body.
std::string raw_request(int port, const std::string& head, const std::string& body = {}) {
    int fd = connect_to(port);
    if (fd < 0) return {};
    auto text = head + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    ::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
    auto answer = read_answer(fd);
    ::close(fd);
    return answer;
}

// True once the server has said something on the connection, or closed it.
bool answered(int fd) {
    char byte;
    return ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT) >= 0;
}

// Returns once the server has acted on everything sent, and every clock step made, before the
// call: a request is read in a later turn of its loop than all that came before it, and the
// second one in a turn after the one in which the first was read and answered.
void settle(int port) {
    for (int turn = 0; turn < 2; ++turn) ASSERT_EQ(http_request("GET", base(port) + "/auth/callback").status, 200);
}

int status_of(const std::string& answer) {
    return answer.rfind("HTTP/1.1 ", 0) == 0 ? std::atoi(answer.c_str() + 9) : 0;
}

bool has_header(const std::string& answer, const std::string& line) {
    return answer.substr(0, answer.find("\r\n\r\n")).find("\r\n" + line + "\r\n") != std::string::npos;
}

class AuthServer : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(shell.start());
        state = shell.app().state<AuthServerState>();
        ASSERT_TRUE(state);
    }
    void TearDown() override {
        accept_faults::clear();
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
        while (callbacks().size() < count && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(5ms);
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
        {"GET", "/auth/token", 405, "text/plain; charset=utf-8", "method not allowed"},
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
        {"POST", "/auth/tokens", "access_token=a%20b&state=2", "nalvo3://auth/callback#access_token=a%20b&state=2"},
        {"POST", "/auth/token", "bad \xFF utf-8", "nalvo3://auth/callback#"},
        {"POST", "/auth/token", std::string(5000, 't'), "nalvo3://auth/callback#" + std::string(5000, 't')},
        {"POST", "/auth/token", "a\nb\r\n\r\n c", "nalvo3://auth/callback#a\nb\r\n\r\n c"},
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

// Only the sign-in page's own POST, sent to the server by its loopback name, plants a token.
TEST_F(AuthServer, OnlyAPostFromTheServersOwnOriginDeliversItsToken) {
    int port = start();
    auto p = std::to_string(port);
    auto own = "Host: 127.0.0.1:" + p + "\r\n";
    struct Case {
        std::string name, head;
        int status;
        bool event;
    };
    std::vector<Case> cases = {
        {"POST without Origin (curl, or an engine that leaves it out)", "POST /auth/token HTTP/1.1\r\n" + own, 200,
         true},
        {"POST from the sign-in page's own origin",
         "POST /auth/token HTTP/1.1\r\n" + own + "Origin: http://127.0.0.1:" + p + "\r\n", 200, true},
        {"POST by the localhost name from its own origin",
         "POST /auth/token HTTP/1.1\r\nHost: localhost:" + p + "\r\nOrigin: http://localhost:" + p + "\r\n", 200, true},
        {"foreign Origin", "POST /auth/token HTTP/1.1\r\n" + own + "Origin: https://attacker.example\r\n", 403, false},
        {"another loopback port's Origin", "POST /auth/token HTTP/1.1\r\n" + own + "Origin: http://127.0.0.1:1\r\n",
         403, false},
        {"the other loopback name's Origin",
         "POST /auth/token HTTP/1.1\r\n" + own + "Origin: http://localhost:" + p + "\r\n", 403, false},
        {"an opaque Origin", "POST /auth/token HTTP/1.1\r\n" + own + "Origin: null\r\n", 403, false},
        {"two Origins",
         "POST /auth/token HTTP/1.1\r\n" + own + "Origin: http://127.0.0.1:" + p +
             "\r\nOrigin: https://attacker.example\r\n",
         400, false},
        {"foreign Host (DNS rebinding)", "POST /auth/token HTTP/1.1\r\nHost: evil.example:" + p + "\r\n", 403, false},
        {"Host of another port", "POST /auth/token HTTP/1.1\r\nHost: 127.0.0.1:1\r\n", 403, false},
        {"Host without its port", "POST /auth/token HTTP/1.1\r\nHost: 127.0.0.1\r\n", 403, false},
        {"no Host", "POST /auth/token HTTP/1.1\r\n", 403, false},
        {"GET with the token in the query", "GET /auth/token?access_token=x HTTP/1.1\r\n" + own, 405, false},
        {"OPTIONS (a preflight)",
         "OPTIONS /auth/token HTTP/1.1\r\n" + own +
             "Origin: https://attacker.example\r\nAccess-Control-Request-Method: POST\r\n",
         405, false},
        {"HEAD", "HEAD /auth/token HTTP/1.1\r\n" + own, 405, false},
        // Lines another reader splits differently must not hide an Origin from the check.
        {"Origin folded into the line before",
         "POST /auth/token HTTP/1.1\r\n" + own + "X-A: b\r\n Origin: https://attacker.example\r\n", 400, false},
        {"Origin folded with a tab", "POST /auth/token HTTP/1.1\r\n" + own + "X-A: b\r\n\tOrigin: null\r\n", 400,
         false},
        {"Origin after a bare LF",
         "POST /auth/token HTTP/1.1\r\n" + own + "X-A: b\nOrigin: https://attacker.example\r\n", 400, false},
        {"Origin after a bare CR",
         "POST /auth/token HTTP/1.1\r\n" + own + "X-A: b\rOrigin: https://attacker.example\r\n", 400, false},
        {"Origin after a request line ended by a bare LF",
         "POST /auth/token HTTP/1.1\nOrigin: https://attacker.example\r\n" + own, 400, false},
        {"white space before the colon",
         "POST /auth/token HTTP/1.1\r\n" + own + "Origin : https://attacker.example\r\n", 400, false},
        {"an empty header name", "POST /auth/token HTTP/1.1\r\n" + own + ": x\r\n", 400, false},
        {"a second Host behind a VT", "POST /auth/token HTTP/1.1\r\n" + own + "Host\x0b: evil.example\r\n", 400, false},
        {"a second length behind a VT", "POST /auth/token HTTP/1.1\r\n" + own + "Content-Length\x0b: 5\r\n", 400,
         false},
        {"a tab and obs-text inside a value", "POST /auth/token HTTP/1.1\r\n" + own + "X-A: a\tcaf\xc3\xa9\r\n", 200,
         true},
        // Only chunked would be a coding to take, and this server takes none.
        {"Transfer-Encoding identity", "POST /auth/token HTTP/1.1\r\n" + own + "Transfer-Encoding: identity\r\n", 501,
         false},
        {"Transfer-Encoding in HTTP/1.0", "POST /auth/token HTTP/1.0\r\n" + own + "Transfer-Encoding: identity\r\n",
         400, false},
        // The request line read one way by every reader: three parts, one space apart.
        {"HTTP/1.0", "POST /auth/token HTTP/1.0\r\n" + own, 200, true},
        {"a version with more after it", "POST /auth/token HTTP/1.1x\r\n" + own, 400, false},
        {"a version without its minor digit", "POST /auth/token HTTP/1.\r\n" + own, 400, false},
        {"a version without its dot", "POST /auth/token HTTP/1x1\r\n" + own, 400, false},
        {"a minor version of two digits", "POST /auth/token HTTP/1.10\r\n" + own, 400, false},
        {"a fourth part", "POST /auth/token HTTP/1.1 extra\r\n" + own, 400, false},
        {"a space after the version", "POST /auth/token HTTP/1.1 \r\n" + own, 400, false},
        {"two spaces before the target", "POST  /auth/token HTTP/1.1\r\n" + own, 400, false},
        {"a lower-case protocol name", "POST /auth/token http/1.1\r\n" + own, 400, false},
        {"another minor version", "POST /auth/token HTTP/1.2\r\n" + own, 505, false},
        {"another major version", "POST /auth/token HTTP/2.0\r\n" + own, 505, false},
    };
    // Every byte that may not stand in a header name (RFC 9110 tokens), in a value (controls but
    // HTAB), in the target (visible ASCII only) or in the method (a token).
    auto hex = [](char c) {
        char text[8];
        std::snprintf(text, sizeof text, "0x%02x", static_cast<unsigned char>(c));
        return std::string(text);
    };
    for (char c : std::string("\t\x00\x0b\x0c\x7f(@/\"\x80\xff", 11))
        cases.push_back({"a header name with " + hex(c),
                         "POST /auth/token HTTP/1.1\r\n" + own + "Origin" + c + ": https://attacker.example\r\n", 400,
                         false});
    for (char c : std::string("\x00\x01\x0b\x0c\x1b\x7f", 6))
        cases.push_back(
            {"a value with " + hex(c), "POST /auth/token HTTP/1.1\r\n" + own + "X-A: a" + c + "b\r\n", 400, false});
    for (char c : std::string("\t\x00\x7f\xff", 4)) {
        cases.push_back(
            {"a target with " + hex(c), "POST /auth/token" + std::string(1, c) + "x HTTP/1.1\r\n" + own, 400, false});
        cases.push_back(
            {"a method with " + hex(c), "PO" + std::string(1, c) + "ST /auth/token HTTP/1.1\r\n" + own, 400, false});
    }
    std::size_t expected = 0;
    for (const auto& c : cases) {
        auto answer = raw_request(port, c.head, "access_token=planted");
        EXPECT_EQ(status_of(answer), c.status) << c.name << "\n" << answer;
        if (c.event) ++expected;
        auto payloads = wait_for_callbacks(expected);
        std::this_thread::sleep_for(20ms);
        EXPECT_EQ(callbacks().size(), expected) << c.name;
        if (c.event && !payloads.empty()) {
            EXPECT_EQ(payloads.back(), Json("nalvo3://auth/callback#access_token=planted")) << c.name;
        }
    }
}

TEST_F(AuthServer, TheSignInPageChecksHostAndCannotBeFramed) {
    int port = start();
    auto p = std::to_string(port);
    auto page = raw_request(port, "GET /auth/callback HTTP/1.1\r\nHost: localhost:" + p + "\r\n");
    EXPECT_EQ(status_of(page), 200);
    for (const char* line : {"Content-Security-Policy: frame-ancestors 'none'", "X-Frame-Options: DENY",
                             "Referrer-Policy: no-referrer", "Cache-Control: no-store"})
        EXPECT_TRUE(has_header(page, line)) << line << "\n" << page.substr(0, 400);
    EXPECT_EQ(status_of(raw_request(port, "GET /auth/callback HTTP/1.1\r\nHost: evil.example:" + p + "\r\n")), 403);
}

TEST_F(AuthServer, ABodyCutShortIsRefusedWithoutAnEvent) {
    int port = start();
    int fd = connect_to(port);
    ASSERT_GE(fd, 0);
    std::string text = "POST /auth/token HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                       "\r\nContent-Length: 40\r\n\r\naccess_token=cut";
    ::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
    ::shutdown(fd, SHUT_WR);
    EXPECT_EQ(status_of(read_answer(fd)), 400);
    ::close(fd);
    std::this_thread::sleep_for(50ms);
    EXPECT_TRUE(callbacks().empty());
}

// Slow clients each send a byte now and then; none may hold a slot past its deadline, and
// a genuine request that finds every slot taken is let in instead of being reset.
TEST_F(AuthServer, TricklingClientsDoNotLockOutTheGenuineCallback) {
    state->request_deadline = 1s;
    int port = start();
    std::vector<int> slow;
    for (int i = 0; i < 40; ++i) {
        int fd = connect_to(port);
        ASSERT_GE(fd, 0);
        slow.push_back(fd);
    }
    std::atomic<bool> trickling{true};
    std::thread trickle([&] {
        const std::string head = "POST /auth/token HTTP/1.1\r\n";
        for (std::size_t at = 0; trickling.load(); ++at) {
            for (int fd : slow) ::send(fd, &head[at % head.size()], 1, MSG_NOSIGNAL);
            std::this_thread::sleep_for(150ms);
        }
    });
    std::this_thread::sleep_for(300ms);  // every slot taken, a few tricklers queued
    auto began = std::chrono::steady_clock::now();
    auto answer =
        raw_request(port, "POST /auth/token HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n", "genuine");
    auto took = std::chrono::steady_clock::now() - began;
    trickling.store(false);
    trickle.join();
    EXPECT_EQ(status_of(answer), 200) << answer;
    // A slot frees at the latest one deadline after the first tricklers were accepted;
    // then the request itself has its own deadline.
    EXPECT_LT(took, 2 * state->request_deadline + 500ms);
    auto payloads = wait_for_callbacks(1);
    ASSERT_EQ(payloads.size(), 1u);
    EXPECT_EQ(payloads[0], Json("nalvo3://auth/callback#genuine"));
    for (int fd : slow) ::close(fd);
}

// Every slot held by a slow client that declared a large body and sends a byte now and then:
// the sign-in page's POST is still let in, in place of the one that has sent the least.
TEST_F(AuthServer, AFullServerDropsTheSlowestClientToLetANewOneIn) {
    auto clock = std::make_shared<SteppedClock>();
    state->clock = clock;
    int port = start();
    auto host = "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
    auto open = [port](const std::string& bytes) { return connect_sending(port, bytes); };
    std::vector<int> slow;
    auto slow_head = "POST /auth/token HTTP/1.1\r\n" + host + "Content-Length: 1048576\r\n\r\nx";
    for (int i = 0; i < 30; ++i) slow.push_back(open(slow_head));
    // Taken after the others, so that the first one taken is not the one to drop.
    int laggard = open("POST /au");
    settle(port);  // all of them held since the clock's start
    slow.push_back(open(slow_head));  // the last free slot
    clock->advance(2s);
    auto answer = raw_request(port, "POST /auth/token HTTP/1.1\r\n" + host, "genuine");
    EXPECT_EQ(status_of(answer), 200) << answer;
    auto payloads = wait_for_callbacks(1);
    ASSERT_EQ(payloads.size(), 1u);
    EXPECT_EQ(payloads[0], Json("nalvo3://auth/callback#genuine"));
    EXPECT_EQ(status_of(read_answer(laggard)), 408);
    settle(port);
    for (int fd : slow) EXPECT_FALSE(answered(fd));
    ::close(laggard);
    for (int fd : slow) ::close(fd);
}

// The laggards of a full server go in this order: those that have sent the least of their head
// first, then, among those whose head is in, the one furthest behind the pace. Each newcomer is
// the sign-in page's POST.
TEST_F(AuthServer, AFullServerDropsTheConnectionsWithTheLeastOfTheirHeadFirst) {
    auto clock = std::make_shared<SteppedClock>();
    state->clock = clock;
    int port = start();
    auto host = "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
    auto open = [port](const std::string& bytes) { return connect_sending(port, bytes); };
    auto slow_head = "POST /auth/token HTTP/1.1\r\n" + host + "Content-Length: 1048576\r\n\r\nx";
    // Furthest behind of all: its head is in and a byte of its body, long ago.
    std::vector<int> slow{open(slow_head)};
    // More bytes than any of the others, yet short of a whole head.
    int most_of_a_head = open("POST /auth/token HTTP/1.1\r\n" + host + "X-A: " + std::string(300, 'b'));
    settle(port);
    clock->advance(1s);
    int least_of_a_head = open("POST /au");
    while (slow.size() < 29) slow.push_back(open(slow_head));
    settle(port);  // all held but the last place
    slow.push_back(open(slow_head));
    clock->advance(2s);  // every one of them behind the pace
    const std::vector<int> order{least_of_a_head, most_of_a_head, slow.front()};
    for (std::size_t turn = 0; turn < order.size(); ++turn) {
        auto answer = raw_request(port, "POST /auth/token HTTP/1.1\r\n" + host, "genuine");
        EXPECT_EQ(status_of(answer), 200) << answer;
        settle(port);
        for (std::size_t i = 0; i < order.size(); ++i)
            EXPECT_EQ(answered(order[i]), i <= turn) << "newcomer " << turn << ", laggard " << i;
        EXPECT_FALSE(answered(slow.back()));
        slow.push_back(open(slow_head));  // full again
    }
    for (int laggard : order) EXPECT_EQ(status_of(read_answer(laggard)), 408);
    for (int fd : slow) ::close(fd);
    ::close(least_of_a_head);
    ::close(most_of_a_head);
}

// Every place is held by a connection that has sent nothing yet: none counts as behind before its
// time for its first bytes is over, and the first one after it.
TEST_F(AuthServer, AConnectionCountsAsBehindOnlyAfterItsTimeForItsFirstBytes) {
    auto clock = std::make_shared<SteppedClock>();
    state->clock = clock;
    int port = start();
    accept_faults::forget_calls();
    std::vector<int> silent;
    for (int i = 0; i < 32; ++i) silent.push_back(connect_to(port));
    ASSERT_TRUE(accept_faults::wait_for(0, 32, 10s)) << "the server did not take them";
    clock->advance(250ms);
    auto host = "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
    int newcomer = connect_sending(port, "POST /auth/token HTTP/1.1\r\n" + host + "Content-Length: 7\r\n\r\ngenuine");
    std::this_thread::sleep_for(100ms);  // time for a wrong drop to show
    EXPECT_FALSE(answered(newcomer));
    EXPECT_TRUE(std::ranges::none_of(silent, answered));
    clock->advance(1ms);
    EXPECT_EQ(status_of(read_answer(newcomer)), 200);
    settle(port);
    EXPECT_EQ(std::ranges::count_if(silent, answered), 1);
    ::close(newcomer);
    for (int fd : silent) ::close(fd);
}

// Keeps the calling thread, and the threads it starts, on one processor while it lives.
class OnOneCore {
public:
    OnOneCore() {
        ok_ = ::sched_getaffinity(0, sizeof saved_, &saved_) == 0;
        cpu_set_t one;
        CPU_ZERO(&one);
        for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
            if (CPU_ISSET(cpu, &saved_)) {
                CPU_SET(cpu, &one);
                break;
            }
        ok_ = ok_ && ::sched_setaffinity(0, sizeof one, &one) == 0;
    }
    ~OnOneCore() { ::sched_setaffinity(0, sizeof saved_, &saved_); }
    bool ok() const { return ok_; }

private:
    cpu_set_t saved_{};
    bool ok_ = false;
};

// A connection that sends the start of a request and stalls, as a local flood makes them. It does
// not wait for the server to take it: with every place held it waits in the listen queue, or
// for room there.
int stalling_connection(int port, const std::string& bytes) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 && errno != EINPROGRESS) {
        ::close(fd);
        return -1;
    }
    pollfd connected{fd, POLLOUT, 0};
    if (::poll(&connected, 1, 10) == 1) ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    return fd;
}

// A local program floods the server with connections that each send the start of a request and
// stall, one every 2 ms, the server and the flood on one processor; the sign-in page's POST, among
// them, sends its request 200 ms after its connect, and is answered. The rate is the server's own:
// its clock moves only with the flood's steps, and stands still while the POST awaits its answer,
// so how fast the machine is decides nothing. The server has taken the POST's connection before
// the first step (the accept seam tells), and has had the chance to take a connection of the flood
// after it before the POST is sent.
TEST_F(AuthServer, TheSignInPagesPostGetsPastAFloodOfStallingConnections) {
    OnOneCore pinned;
    ASSERT_TRUE(pinned.ok());
    auto clock = std::make_shared<SteppedClock>();
    state->clock = clock;
    int port = start();
    auto host = "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
    const std::string stall = "POST /auth/token HTTP/1.1\r\n" + host +
                              "User-Agent: flood/1.0\r\nContent-Type: text/plain\r\nAccept: */*\r\nX-Pad: abcdefgh";
    std::vector<int> flood;
    accept_faults::forget_calls();
    for (int i = 0; i < 31; ++i) flood.push_back(stalling_connection(port, stall));
    int genuine = connect_to(port);
    ASSERT_GE(genuine, 0);
    ASSERT_TRUE(accept_faults::wait_for(0, 32, 10s)) << "the server did not take the first connections";
    accept_faults::forget_calls();
    for (auto at = 0ms; at < 200ms; at += 2ms) {
        clock->advance(2ms);
        flood.push_back(stalling_connection(port, stall));
    }
    // A server that can take one of them in place of another does so at once.
    (void)accept_faults::wait_for(0, 1, 1s);
    auto post = "POST /auth/token HTTP/1.1\r\n" + host + "Content-Length: 7\r\n\r\ngenuine";
    ::send(genuine, post.data(), post.size(), MSG_NOSIGNAL);
    auto answer = read_answer(genuine);
    EXPECT_EQ(status_of(answer), 200) << answer;
    ::close(genuine);
    for (int fd : flood)
        if (fd >= 0) ::close(fd);
    auto payloads = wait_for_callbacks(1);
    ASSERT_EQ(payloads.size(), 1u);
    EXPECT_EQ(payloads[0], Json("nalvo3://auth/callback#genuine"));
}

// What the server says on a connection whose request is not yet whole: a head that another
// reader would split at a lone CR or LF is refused as soon as it is seen (the clock stands
// still, so no deadline answers it), and only an HTTP/1.1 request is told to continue (RFC 9110
// 10.1.1: an HTTP/1.0 client knows no 100 Continue).
TEST_F(AuthServer, WhatARequestIsToldBeforeItIsWhole) {
    auto clock = std::make_shared<SteppedClock>();
    state->clock = clock;
    int port = start();
    auto host = "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
    auto expecting = [&](const std::string& version) {
        return "POST /auth/token " + version + "\r\n" + host + "Expect: 100-continue\r\nContent-Length: 5\r\n\r\n";
    };
    struct Case {
        std::string name, sent;
        int early_status;  // 0: nothing yet
    } cases[] = {
        {"a lone LF", "POST /auth/token HTTP/1.1\nX-A: b", 400},
        {"a lone CR", "POST /auth/token HTTP/1.1\r\nX-A: b\rc", 400},
        {"HTTP/1.1 expecting 100-continue", expecting("HTTP/1.1"), 100},
        {"HTTP/1.0 expecting 100-continue", expecting("HTTP/1.0"), 0},
    };
    for (const auto& c : cases) {
        int fd = connect_to(port);
        ASSERT_GE(fd, 0);
        ::send(fd, c.sent.data(), c.sent.size(), MSG_NOSIGNAL);
        settle(port);
        std::string early;
        char buffer[4096];
        for (ssize_t got; (got = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT)) > 0;)
            early.append(buffer, static_cast<std::size_t>(got));
        EXPECT_EQ(status_of(early), c.early_status) << c.name << "\n" << early;
        ::close(fd);
    }
}

// A HEAD answer is the head of the GET answer, whatever the status (RFC 9110 9.3.2).
TEST_F(AuthServer, AHeadRequestIsAnsweredWithoutABody) {
    int port = start();
    auto own = "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
    struct Case {
        std::string target, host;
        int status;
    } cases[] = {
        {"/auth/callback", own, 200},
        {"/auth/token", own, 405},
        {"/auth/callback", "Host: evil.example\r\n", 403},
        {"/favicon.ico", own, 404},
    };
    for (const auto& c : cases) {
        auto get = raw_request(port, "GET " + c.target + " HTTP/1.1\r\n" + c.host);
        auto head = raw_request(port, "HEAD " + c.target + " HTTP/1.1\r\n" + c.host);
        EXPECT_EQ(status_of(head), c.status) << c.target;
        EXPECT_EQ(head, get.substr(0, get.find("\r\n\r\n") + 4)) << c.target;
    }
}

// A body has its declared size at the server's pace, after a grace, to arrive, counted from
// when its head is in and never past the request's deadline.
TEST(LoopbackHttpServer, ABodysTimeIsBoundedByItsSize) {
    auto clock = std::make_shared<SteppedClock>();
    auth::LoopbackLimits limits;
    limits.pace = 1000;
    limits.body_grace = 1s;
    limits.deadline = 10s;
    limits.clock = clock;
    auto started = auth::LoopbackHttpServer::start(limits);
    ASSERT_TRUE(started) << started.error();
    auto& server = **started;
    int port = server.port();
    // Answers one whole request of the test's own, as the sign-in server's loop would.
    auto settle_direct = [&] {
        for (int turn = 0; turn < 2; ++turn) {
            int fd = connect_to(port);
            ASSERT_GE(fd, 0);
            std::string text = "GET / HTTP/1.1\r\n\r\n";
            ::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
            auto request = server.next(5s);
            ASSERT_TRUE(request);
            EXPECT_TRUE(request->respond(200, "text/plain", "ok"));
            EXPECT_EQ(status_of(read_answer(fd)), 200);
            ::close(fd);
        }
    };
    auto head = [](int length) { return "POST / HTTP/1.1\r\nContent-Length: " + std::to_string(length) + "\r\n\r\n"; };
    struct Case {
        std::string name;
        std::chrono::milliseconds sends_at;
        std::string bytes;
        std::chrono::milliseconds refused_at;
        int fd = -1;
    } cases[] = {
        {"a small body", 0ms, head(100), 1100ms},
        {"a larger body, partly sent", 0ms, head(4000) + "part", 5000ms},
        {"a body too large for the deadline", 0ms, head(100'000), 10'000ms},
        {"a head that never ends", 0ms, "POST / HTTP/1.1\r\nX-A: b", 10'000ms},
        {"a small body after an idle start", 4000ms, head(100), 5100ms},
    };
    std::set<std::chrono::milliseconds> moments;
    for (auto& c : cases) {
        c.fd = connect_to(port);
        ASSERT_GE(c.fd, 0);
        moments.insert({c.sends_at, c.refused_at - 1ms, c.refused_at});
    }
    auto at = 0ms;
    for (auto moment : moments) {
        clock->advance(moment - at);
        at = moment;
        for (const auto& c : cases)
            if (c.sends_at == at) ::send(c.fd, c.bytes.data(), c.bytes.size(), MSG_NOSIGNAL);
        settle_direct();
        for (const auto& c : cases)
            EXPECT_EQ(answered(c.fd), at >= c.refused_at) << c.name << " at " << at.count() << " ms";
    }
    for (const auto& c : cases) {
        EXPECT_EQ(status_of(read_answer(c.fd)), 408) << c.name;
        ::close(c.fd);
    }
}

// How long the listener rests after an accept that found no descriptor or memory.
constexpr auto kListenerRest = 100ms;

// A shortage of descriptors or memory leaves the connection queued and the listener readable.
// The server neither tries again at once (a loop that did would spin at full speed until the
// shortage ended) nor stops: it serves the connections it holds, rests the listener until one
// of its own connections closes or the rest has passed on its clock, and then takes the queued
// connection.
TEST_F(AuthServer, AnAcceptShortOfResourcesRestsTheListenerAndServesOnceTheyAreBack) {
    auto clock = std::make_shared<SteppedClock>();
    state->clock = clock;
    enum class Resume { rest_passes, own_connection_closes };
    struct Case {
        const char* name;
        int injected;  // 0: every descriptor of the process taken for real
        Resume resume;
    } cases[] = {
        {"every descriptor taken", 0, Resume::rest_passes},
        {"every descriptor taken, until one of its own connections closes", 0, Resume::own_connection_closes},
        {"the system's file table full", ENFILE, Resume::rest_passes},
        {"no socket buffers", ENOBUFS, Resume::rest_passes},
        {"no memory", ENOMEM, Resume::rest_passes},
    };
    for (const auto& c : cases) {
        int port = start();
        const auto page = "GET /auth/callback HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n";
        // Connections the server holds before the shortage: a request on one is answered in a
        // turn of the loop after everything the test did before it. The last one only closes.
        accept_faults::forget_calls();
        std::vector<int> held;
        for (int i = 0; i < 5; ++i) held.push_back(connect_to(port));
        ASSERT_TRUE(std::ranges::all_of(held, [](int fd) { return fd >= 0; })) << c.name;
        ASSERT_TRUE(accept_faults::wait_for_drained(held.size(), 5s)) << c.name;
        int queued = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ASSERT_GE(queued, 0);
        timeval limit{8, 0};
        ::setsockopt(queued, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<std::uint16_t>(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        auto round_trip = [&](int fd) {
            ::send(fd, page.data(), page.size(), MSG_NOSIGNAL);
            EXPECT_EQ(status_of(read_answer(fd)), 200) << c.name;
        };

        std::optional<accept_faults::AllDescriptorsTaken> taken;
        if (c.injected) accept_faults::fail(c.injected);
        else ASSERT_TRUE(taken.emplace().full()) << c.name;
        accept_faults::forget_calls();
        ASSERT_EQ(::connect(queued, reinterpret_cast<sockaddr*>(&address), sizeof address), 0) << c.name;
        ::send(queued, page.data(), page.size(), MSG_NOSIGNAL);
        ASSERT_TRUE(accept_faults::wait_for(c.injected ? c.injected : EMFILE, 1, 5s)) << c.name;
        round_trip(held[0]);  // the turn of that accept is over
        // Turns of the loop short of the rest's end: the connections it holds are served, and
        // the listener is not tried again.
        for (int i = 1; i < 4; ++i) {
            clock->advance(kListenerRest / 4);
            round_trip(held[i]);
        }
        EXPECT_EQ(accept_faults::call_count(), 1u) << c.name << ": accepts tried during the rest";

        if (c.resume == Resume::own_connection_closes) {
            // With the clock short of the rest's end: the loop drops its end of a connection whose
            // peer went, and with a descriptor free tries the listener at once.
            ::close(held[4]);
            held[4] = -1;
        } else {
            if (taken) taken->release();
            accept_faults::clear();
            clock->advance(kListenerRest - 3 * (kListenerRest / 4));
        }
        EXPECT_EQ(status_of(read_answer(queued)), 200) << c.name;
        taken.reset();
        accept_faults::clear();
        ::close(queued);
        for (int fd : held)
            if (fd >= 0) ::close(fd);
        // Every descriptor of this server closed before the next case counts what is free.
        ASSERT_TRUE(stop_auth_server(*state));
        ASSERT_TRUE(state->wait_for_threads(5s)) << c.name;
    }
}

// An accept that fails for the connection in hand alone (aborted by its peer, refused by a
// rule, interrupted, or found nothing after all) neither stops the server nor rests it: the
// next connection is served while the clock stands still.
TEST_F(AuthServer, AnAcceptThatFailsOneConnectionKeepsTheServerServing) {
    auto clock = std::make_shared<SteppedClock>();
    state->clock = clock;
    int port = start();
    const auto head = "GET /auth/callback HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n";
    for (int code : {ECONNABORTED, EPROTO, EPERM, EINTR, EAGAIN}) {
        accept_faults::forget_calls();
        accept_faults::fail(code, 1);
        EXPECT_EQ(status_of(raw_request(port, head)), 200) << strerrorname_np(code);
        auto calls = accept_faults::calls();
        ASSERT_FALSE(calls.empty());
        EXPECT_EQ(calls.front().error, code) << strerrorname_np(code);
    }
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

TEST_F(AuthServer, AnIdleConnectionHoldsNothingUpAndEndsAtItsDeadline) {
    state->request_deadline = 500ms;
    int port = start();
    auto began = std::chrono::steady_clock::now();
    int idle = connect_to(port);
    ASSERT_GE(idle, 0);
    ::send(idle, "GET /auth/cal", 13, 0);
    auto answer = http_request("GET", base(port) + "/auth/callback", {}, 2000);
    EXPECT_EQ(answer.status, 200) << answer.error;
    EXPECT_EQ(status_of(read_answer(idle)), 408);
    EXPECT_GE(std::chrono::steady_clock::now() - began, 500ms);
    ::close(idle);
}

// Not a moment early and not late: the deadline counts on the server's clock from the accept.
TEST_F(AuthServer, AnIdleConnectionIsRefusedWhenItsDeadlineComes) {
    auto clock = std::make_shared<SteppedClock>();
    state->clock = clock;
    int port = start();
    int idle = connect_to(port);
    ASSERT_GE(idle, 0);
    ::send(idle, "GET /auth/cal", 13, 0);
    settle(port);  // accepted before the first step
    clock->advance(state->request_deadline - 1ms);
    settle(port);
    EXPECT_FALSE(answered(idle));
    clock->advance(1ms);
    EXPECT_EQ(status_of(read_answer(idle)), 408);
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

// The servers' lifetimes end when the test says so (a lifetime of the wall clock would end
// before a busy machine has made its first request).
std::shared_ptr<PeriodGate> lifetimes_of(AuthServerState& state) {
    auto lifetimes = std::make_shared<PeriodGate>();
    state.wait_lifetime = [lifetimes](std::chrono::milliseconds) { lifetimes->wait(); };
    return lifetimes;
}

TEST_F(AuthServer, AServerEndsWhenItsLifetimeRunsOut) {
    auto lifetimes = lifetimes_of(*state);
    int port = start();
    EXPECT_EQ(http_request("GET", base(port) + "/auth/callback").status, 200);
    ASSERT_TRUE(lifetimes->pass(1));
    EXPECT_TRUE(closes_within(port, 10s));
    EXPECT_TRUE(state->wait_for_threads(10s));
}

// A sign-in restarted before the first start's timer fires keeps its new server for its own
// lifetime: each timer stops only the server of its own start.
TEST_F(AuthServer, ARestartOutlivesTheFirstStartsTimer) {
    auto lifetimes = lifetimes_of(*state);
    int first = start();
    int second = start();
    EXPECT_TRUE(closes_within(first, 10s));
    ASSERT_TRUE(lifetimes->pass(1));  // the first start's timer fires
    std::this_thread::sleep_for(500ms);  // time for a wrong stop to take effect
    EXPECT_EQ(http_request("GET", base(second) + "/auth/callback", {}, 10'000).status, 200);
    ASSERT_TRUE(lifetimes->pass(2));  // its own timer
    EXPECT_TRUE(closes_within(second, 10s));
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
