#pragma once
// A small HTTP/1.1 server on a loopback listener. Its own thread accepts connections and
// reads requests from all of them at once (so an idle browser socket holds nothing up);
// complete requests wait in a queue for the caller, who answers each one and so closes it.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include <platform/mutex.hpp>
#include <platform/result.hpp>

namespace nalvo::auth {

class LoopbackRequest {
public:
    LoopbackRequest(int fd, std::string method, std::string target, std::string body);
    ~LoopbackRequest();
    LoopbackRequest(const LoopbackRequest&) = delete;
    LoopbackRequest& operator=(const LoopbackRequest&) = delete;

    const std::string& method() const { return method_; }
    const std::string& target() const { return target_; }  // path and query as sent
    const std::string& body() const { return body_; }
    // A status, one header and a body; the connection closes afterwards. False when the
    // browser is gone.
    bool respond(int status, const std::string& content_type, const std::string& body);

private:
    int fd_;
    std::string method_, target_, body_;
};

struct LoopbackLimits {
    std::size_t max_head = 16 * 1024;
    std::size_t max_body = 1024 * 1024;
    std::size_t max_connections = 32;
    std::chrono::milliseconds idle{10'000};  // a connection that sends nothing for this long is dropped
};

// What a connection's bytes amount to so far.
struct ParsedRequest {
    enum class Kind { incomplete, complete, refused } kind = Kind::incomplete;
    int status = 0;  // for refused
    bool wants_continue = false;
    std::string method, target, body;
};

// The request in a connection's bytes so far; pure, the server calls it after every read.
ParsedRequest parse_request(const std::string& data, const LoopbackLimits& limits);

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
