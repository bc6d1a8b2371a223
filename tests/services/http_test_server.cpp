/*
 * Runs throwaway HTTP peers on the loopback address and a blocking libcurl client for tests. Both
 * server kinds bind a listener before starting their thread, so port_ and url() are valid as soon
 * as construction returns. They poll the listener in short rounds to notice stopping_, which the
 * destructor sets before joining the thread. HttpTestServer reads one whole request per
 * connection, counts it and hands it with an HttpConnection to the handler on its own thread, then
 * closes the socket. StalledHttpServer only accepts and holds sockets until it is destroyed.
 */
#include "services/http_test_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <stdexcept>
#include <vector>

#include <curl/curl.h>

namespace nalvo::testing {

namespace {

// The zeroed address leaves the port at 0, so the kernel picks a free port on 127.0.0.1.
// getsockname then reads that port back into the caller's variable. The backlog of 16 lets several
// clients connect while the thread is busy.
int bind_loopback(int& port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throw std::runtime_error("socket failed");
    int yes = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The socket is closed before throwing so a failed bind or listen leaks no descriptor.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 16) != 0) {
        ::close(fd);
        throw std::runtime_error("bind failed");
    }
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    port = ntohs(address.sin_port);
    return fd;
}

// Reads until the headers and the declared body are in, or 5 seconds pass.
bool read_request(int fd, HttpRequest& request) {
    std::string data;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    std::size_t header_end = std::string::npos;
    std::size_t wanted = 0;
    for (;;) {
        if (header_end == std::string::npos) {
            // The header block is parsed only once, the first time the blank line appears. Later
            // rounds skip this branch and only wait for body bytes.
            header_end = data.find("\r\n\r\n");
            if (header_end != std::string::npos) {
                auto line_end = data.find("\r\n");
                auto first = data.substr(0, line_end);
                auto space = first.find(' ');
                auto second = first.find(' ', space + 1);
                request.method = first.substr(0, space);
                request.target = first.substr(space + 1, second - space - 1);
                std::size_t at = line_end + 2;
                // Each header line is split at its first colon. Names are lower-cased, leading
                // spaces of the value are stripped, a repeated name keeps its last value, and
                // lines without a colon are skipped.
                while (at < header_end) {
                    auto end = data.find("\r\n", at);
                    auto line = data.substr(at, end - at);
                    auto colon = line.find(':');
                    if (colon != std::string::npos) {
                        std::string name = line.substr(0, colon);
                        for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
                        auto value = line.substr(colon + 1);
                        while (!value.empty() && value.front() == ' ') value.erase(0, 1);
                        request.headers[name] = value;
                    }
                    at = end + 2;
                }
                if (auto length = request.headers.find("content-length"); length != request.headers.end())
                    wanted = std::stoul(length->second);
            }
        }
        // The request is complete once the blank line's 4 bytes and the declared body length are
        // in. For example, header_end 40 and Content-Length 10 need 54 bytes, and bytes beyond
        // that are ignored. Without Content-Length, wanted stays 0.
        if (header_end != std::string::npos && data.size() >= header_end + 4 + wanted) {
            request.body = data.substr(header_end + 4, wanted);
            return true;
        }
        // The time left is recomputed before every poll, so the whole read stays within the single
        // 5-second deadline. A time-out, a poll failure, a closed peer or a receive error all give
        // false.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
        char buffer[8192];
        auto got = ::recv(fd, buffer, sizeof buffer, 0);
        if (got <= 0) return false;
        data.append(buffer, static_cast<std::size_t>(got));
    }
}

// libcurl write callback that appends each chunk to the std::string passed as user data. Returning
// the full size tells libcurl every byte was taken; any other value would abort the transfer.
std::size_t collect(char* data, std::size_t size, std::size_t count, void* user) {
    static_cast<std::string*>(user)->append(data, size * count);
    return size * count;
}

} // namespace

// Loops because send may write only part of the buffer. MSG_NOSIGNAL makes a peer that has hung up
// yield an error return instead of SIGPIPE. Any zero or negative result gives false.
bool HttpConnection::send(std::string_view bytes) {
    while (!bytes.empty()) {
        auto sent = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (sent <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(sent));
    }
    return true;
}

// Incoming bytes are read one at a time and discarded. Only end of stream, a hard receive error or
// the one-minute deadline ends the wait. An interrupted poll, or a wake-up with no events, goes
// round again after the deadline check.
void HttpConnection::wait_for_hang_up() {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return;
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left.count())) < 0 && errno != EINTR) return;
        if (!p.revents) continue;
        char byte;
        const auto got = ::recv(fd_, &byte, 1, MSG_DONTWAIT);
        if (got == 0 || (got < 0 && errno != EAGAIN && errno != EINTR)) return;
    }
}

// The reason phrase is always "Test". Caller headers come out in the map's sorted order, ahead of
// the generated Content-Length. If the head fails to send, the body is not attempted.
bool HttpConnection::respond(int status, std::string_view body, const std::map<std::string, std::string>& headers) {
    std::string head = "HTTP/1.1 " + std::to_string(status) + " Test\r\n";
    for (const auto& [name, value] : headers) head += name + ": " + value + "\r\n";
    head += "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n";
    return send(head) && send(body);
}

// The listener and port are set before the thread starts, so serve() never sees an unbound
// descriptor.
HttpTestServer::HttpTestServer(Handler handler) : handler_(std::move(handler)) {
    listener_ = bind_loopback(port_);
    thread_ = std::thread([this] { serve(); });
}

// The listener is closed only after join, so the serving thread never polls a closed descriptor.
// Shutdown waits at most one 50 ms poll round, unless a handler is still running.
HttpTestServer::~HttpTestServer() {
    stopping_.store(true);
    thread_.join();
    ::close(listener_);
}

// Accepted sockets are never read or written, so each client waits with an open but silent
// connection. They are closed only when the thread exits after stopping_, and connections_ lets a
// test wait until the expected number have connected.
StalledHttpServer::StalledHttpServer() {
    listener_ = bind_loopback(port_);
    thread_ = std::thread([this] {
        std::vector<int> held;
        while (!stopping_.load()) {
            pollfd p{listener_, POLLIN, 0};
            if (::poll(&p, 1, 20) <= 0) continue;
            int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) continue;
            held.push_back(fd);
            connections_.fetch_add(1);
        }
        for (int fd : held) ::close(fd);
    });
}

StalledHttpServer::~StalledHttpServer() {
    stopping_.store(true);
    thread_.join();
    ::close(listener_);
}

std::string StalledHttpServer::url(std::string_view path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

std::string HttpTestServer::url(std::string_view path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

// Connections are handled one after another on this thread. requests_ counts only requests that
// were fully read. Each socket is shut down and closed even when reading failed, so the client
// sees the end of the connection.
void HttpTestServer::serve() {
    while (!stopping_.load()) {
        pollfd p{listener_, POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0) continue;
        int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        HttpRequest request;
        if (read_request(fd, request)) {
            requests_.fetch_add(1);
            HttpConnection connection(fd);
            handler_(request, connection);
        }
        ::shutdown(fd, SHUT_RDWR);
        ::close(fd);
    }
}

// CURLOPT_CUSTOMREQUEST sends the method verb as given. NOSIGNAL keeps libcurl's time-out from
// using signals in this multi-threaded process. Redirect following is never switched on. On
// failure, status keeps its zero default and error holds libcurl's text.
HttpAnswer http_request(const std::string& method, const std::string& url, const std::string& body, long timeout_ms) {
    HttpAnswer answer;
    CURL* easy = curl_easy_init();
    std::string received;
    curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
    curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, method.c_str());
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, timeout_ms);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &collect);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &received);
    curl_slist* headers = nullptr;
    // Only POST sends the body, with an explicit size and a text/plain content type. The header
    // list stays null otherwise, and freeing a null list does nothing.
    if (method == "POST") {
        curl_easy_setopt(easy, CURLOPT_POSTFIELDS, body.data());
        curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
        headers = curl_slist_append(headers, "Content-Type: text/plain");
        curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
    }
    CURLcode code = curl_easy_perform(easy);
    if (code == CURLE_OK) {
        curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &answer.status);
        char* type = nullptr;
        // The content-type string belongs to the easy handle, so it is copied before
        // curl_easy_cleanup releases it.
        curl_easy_getinfo(easy, CURLINFO_CONTENT_TYPE, &type);
        if (type) answer.content_type = type;
        answer.body = std::move(received);
    } else {
        answer.error = curl_easy_strerror(code);
    }
    curl_slist_free_all(headers);
    curl_easy_cleanup(easy);
    return answer;
}

// Binds a kernel-chosen port, then closes it, so the returned port has no listener at the moment
// of return.
int unused_port() {
    int port = 0;
    int fd = bind_loopback(port);
    ::close(fd);
    return port;
}

} // namespace nalvo::testing
