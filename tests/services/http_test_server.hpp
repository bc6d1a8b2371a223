#pragma once
// A small HTTP/1.1 server on 127.0.0.1 for the tests, and a client over libcurl. The server
// serves one connection at a time; the handler writes the whole answer itself, so a test can
// send any status, headers, partial bodies or delays.
#include <atomic>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <thread>

namespace nalvo::testing {

struct HttpRequest {
    std::string method;
    std::string target;
    std::map<std::string, std::string> headers;  // names lower-cased
    std::string body;
};

class HttpConnection {
public:
    explicit HttpConnection(int fd) : fd_(fd) {}
    bool send(std::string_view bytes);
    // Holds the answer until the client hangs up (or a minute passes): a stall that lasts as
    // long as the client's own time-out, however slowly the machine gets there.
    void wait_for_hang_up();
    // Status line, the headers, Content-Length and Connection: close, then the body.
    bool respond(int status, std::string_view body, const std::map<std::string, std::string>& headers = {});

private:
    int fd_;
};

class HttpTestServer {
public:
    using Handler = std::function<void(const HttpRequest&, HttpConnection&)>;
    explicit HttpTestServer(Handler handler);
    ~HttpTestServer();
    HttpTestServer(const HttpTestServer&) = delete;
    HttpTestServer& operator=(const HttpTestServer&) = delete;

    int port() const { return port_; }
    std::string url(std::string_view path) const;
    int requests() const { return requests_.load(); }

private:
    void serve();
    Handler handler_;
    int listener_ = -1;
    int port_ = 0;
    std::atomic<bool> stopping_{false};
    std::atomic<int> requests_{0};
    std::thread thread_;
};

// A server that accepts every connection and never answers: the peer of a stalled network.
class StalledHttpServer {
public:
    StalledHttpServer();
    ~StalledHttpServer();
    StalledHttpServer(const StalledHttpServer&) = delete;
    StalledHttpServer& operator=(const StalledHttpServer&) = delete;

    std::string url(std::string_view path) const;
    int connections() const { return connections_.load(); }

private:
    int listener_ = -1;
    int port_ = 0;
    std::atomic<bool> stopping_{false};
    std::atomic<int> connections_{0};
    std::thread thread_;
};

struct HttpAnswer {
    long status = 0;  // 0 when the request failed
    std::string content_type;
    std::string body;
    std::string error;
};

// One request with a time-out; redirects are not followed.
HttpAnswer http_request(const std::string& method, const std::string& url, const std::string& body = {},
                        long timeout_ms = 5000);

// A port on 127.0.0.1 where nothing listens (bound, then released).
int unused_port();

} // namespace nalvo::testing
