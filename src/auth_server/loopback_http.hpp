#pragma once
// A small HTTP/1.1 server on a loopback listener. Its own thread accepts connections and
// reads requests from all of them at once (so an idle browser socket holds nothing up);
// complete requests wait in a queue for the caller, who answers each one and so closes it.
// Each open connection frees its slot at its deadline at the latest. While every slot is taken,
// a new connection takes the place of one that has fallen behind a minimum pace (after the grace
// of its first bytes): of those, the one that has sent the least toward a complete head, so that
// neither slow clients nor a flood of stalled ones can keep a genuine request out; while all keep
// that pace, new connections wait in the listen queue, as they do while the process is short of
// descriptors or memory (platform::AcceptGate).
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <platform/mutex.hpp>
#include <platform/result.hpp>

namespace nalvo::auth {

// A header of a request: the name in lower case, the value without surrounding blanks.
struct LoopbackHeader {
    std::string name, value;
};

class LoopbackRequest {
public:
    LoopbackRequest(int fd, std::string method, std::string target, std::vector<LoopbackHeader> headers,
                    std::string body);
    ~LoopbackRequest();
    LoopbackRequest(const LoopbackRequest&) = delete;
    LoopbackRequest& operator=(const LoopbackRequest&) = delete;

    const std::string& method() const { return method_; }
    const std::string& target() const { return target_; }  // path and query as sent
    const std::string& body() const { return body_; }
    // The value of a header by its lower-case name; the parser refuses repeats of the
    // headers the sign-in rules read (Host, Origin).
    std::optional<std::string> header(std::string_view name) const;
    // A status, its content type, any further headers and a body; the connection closes
    // afterwards. False when the browser is gone.
    bool respond(int status, const std::string& content_type, const std::string& body,
                 const std::vector<LoopbackHeader>& extra = {});

private:
    int fd_;
    std::string method_, target_;
    std::vector<LoopbackHeader> headers_;
    std::string body_;
};

// The time a server's deadlines run on: the steady clock, unless a test holds its own still and
// moves it in steps. A clock that steps writes to each watching server's wake-up descriptor at
// every step, so that the server acts on the new time at once.
class LoopbackClock {
public:
    virtual ~LoopbackClock() = default;
    virtual std::chrono::steady_clock::time_point now() const = 0;
    // `wake_fd` is an eventfd, written to from the stepping thread until forget returns.
    virtual void watch(int wake_fd) = 0;
    virtual void forget(int wake_fd) = 0;
};

struct LoopbackLimits {
    std::size_t max_head = 16 * 1024;
    std::size_t max_body = 1024 * 1024;
    std::size_t max_connections = 32;
    // The whole request, head and body, must arrive within this time from its accept; a
    // connection that trickles bytes cannot hold its slot longer.
    std::chrono::milliseconds deadline{10'000};
    // The bytes per second a request is measured against, from `first_bytes` after its accept.
    // When every slot is taken, a new connection is let in by dropping one that is behind this
    // pace: the one with the least of its head, and of those the one furthest behind (while all
    // keep the pace, new ones wait in the listen queue). A body, once its head is in, has its
    // declared size at this pace plus `body_grace` to arrive, within the deadline: the largest
    // body at this pace just fits the default deadline.
    std::size_t pace = 128 * 1024;
    // A browser that connects sends its request a moment later: however many connections come
    // meanwhile, a new one is not dropped before this.
    std::chrono::milliseconds first_bytes{250};
    std::chrono::milliseconds body_grace{2'000};
    // None: the steady clock.
    std::shared_ptr<LoopbackClock> clock;
};

// What a connection's bytes amount to so far. Pure, so it can be tested and fuzzed alone.
struct ParsedRequest {
    enum class Kind { incomplete, complete, refused } kind = Kind::incomplete;
    int status = 0;  // for refused
    bool head_complete = false;
    bool wants_continue = false;
    std::size_t body_length = 0;  // as declared, once the head is complete
    std::string method, target;
    std::vector<LoopbackHeader> headers;
    std::string body;
};
ParsedRequest parse_request(std::string_view bytes, const LoopbackLimits& limits);

// Header names and host names compare without regard to ASCII case.
std::string ascii_lower(std::string text);

class LoopbackHttpServer {
public:
    // Binds 127.0.0.1 on a port the system chooses and starts the accept thread.
    static platform::Result<std::unique_ptr<LoopbackHttpServer>> start(LoopbackLimits limits = {});
    ~LoopbackHttpServer();
    LoopbackHttpServer(const LoopbackHttpServer&) = delete;
    LoopbackHttpServer& operator=(const LoopbackHttpServer&) = delete;

    std::uint16_t port() const { return port_; }
    // The next complete request, waiting at most `limit`.
    std::unique_ptr<LoopbackRequest> next(std::chrono::milliseconds limit);

private:
    struct Connection;
    LoopbackHttpServer(int listener, int wake, std::uint16_t port, LoopbackLimits limits);
    void accept_loop();
    std::chrono::steady_clock::time_point now() const;

    int listener_;
    int wake_;
    std::uint16_t port_;
    LoopbackLimits limits_;
    std::mutex queue_mutex_;
    std::condition_variable queue_ready_;
    std::deque<std::unique_ptr<LoopbackRequest>> queue_;
    std::atomic<bool> stopping_{false};
    std::thread thread_;
};

} // namespace nalvo::auth
