#include "auth_server/loopback_http.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <utility>
#include <vector>

#include <platform/accept_gate.hpp>

#include "downloads/remote_fetch.hpp"

namespace nalvo::auth {

namespace {

std::string system_error_text(int code) {
    return std::string(std::strerror(code)) + " (os error " + std::to_string(code) + ")";
}

void send_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        auto sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR) continue;
        if (sent <= 0) return;
        bytes.remove_prefix(static_cast<std::size_t>(sent));
    }
}

std::string response_text(int status, const std::string& content_type, const std::string& body,
                          const std::vector<LoopbackHeader>& extra = {}) {
    std::string text = "HTTP/1.1 " + downloads::status_line(status) + "\r\nContent-Type: " + content_type;
    for (const auto& header : extra) text += "\r\n" + header.name + ": " + header.value;
    return text + "\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

// An answer the server gives on its own (a refusal), before the caller sees a request.
std::string refusal_text(int status) { return response_text(status, "text/plain; charset=utf-8", ""); }

// How long `bytes` take at `pace` bytes per second.
std::chrono::nanoseconds at_pace(std::size_t bytes, std::size_t pace) {
    pace = std::max<std::size_t>(pace, 1);
    return std::chrono::seconds(bytes / pace) + std::chrono::nanoseconds((bytes % pace) * 1'000'000'000ULL / pace);
}

std::string trim(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    return std::string(text);
}

// RFC 9110 5.6.2: what a method or a header name is made of.
bool is_token(std::string_view text) {
    constexpr std::string_view kSymbols = "!#$%&'*+-.^_`|~";
    return !text.empty() && std::ranges::all_of(text, [&](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
               kSymbols.find(c) != std::string_view::npos;
    });
}

bool is_control(char c) {
    auto byte = static_cast<unsigned char>(c);
    return byte < 0x20 || byte == 0x7f;
}

// A request target holds no blank, control or byte beyond ASCII (RFC 9112 3.2).
bool is_visible_ascii(std::string_view text) {
    return !text.empty() && std::ranges::all_of(text, [](char c) {
        auto byte = static_cast<unsigned char>(c);
        return byte > 0x20 && byte < 0x7f;
    });
}

// The headers the sign-in rules read: a second copy would leave their value ambiguous.
bool must_be_single(std::string_view name) { return name == "host" || name == "origin"; }

// Only CRLF ends a line of the head: a reader that also took a lone LF or CR would see lines
// (an Origin among them) inside what this one reads as a single value. A CR at the very end
// may yet be followed by its LF.
bool has_lone_cr_or_lf(std::string_view head) {
    for (auto at = head.find_first_of("\r\n"); at != std::string_view::npos; at = head.find_first_of("\r\n", at + 1)) {
        if (head[at] == '\n' && (at == 0 || head[at - 1] != '\r')) return true;
        if (head[at] == '\r' && at + 1 < head.size() && head[at + 1] != '\n') return true;
    }
    return false;
}

} // namespace

std::string ascii_lower(std::string text) {
    for (auto& c : text)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return text;
}

ParsedRequest parse_request(std::string_view data, const LoopbackLimits& limits) {
    using Kind = ParsedRequest::Kind;
    auto refused = [](int status) {
        ParsedRequest parsed;
        parsed.kind = Kind::refused;
        parsed.status = status;
        return parsed;
    };
    ParsedRequest parsed;
    auto head_end = data.find("\r\n\r\n");
    if (head_end == std::string_view::npos) {
        if (data.size() > limits.max_head) return refused(431);
        if (has_lone_cr_or_lf(data)) return refused(400);
        return parsed;
    }
    if (head_end > limits.max_head) return refused(431);
    if (has_lone_cr_or_lf(data.substr(0, head_end + 4))) return refused(400);
    parsed.head_complete = true;
    auto line_end = data.find("\r\n");
    std::string_view line = data.substr(0, line_end);
    // Method, target and version, one space apart, so that every reader splits the line alike.
    auto first = line.find(' ');
    auto second = first == std::string_view::npos ? first : line.find(' ', first + 1);
    if (second == std::string_view::npos) return refused(400);
    auto method = line.substr(0, first);
    auto target = line.substr(first + 1, second - first - 1);
    auto version = line.substr(second + 1);
    if (!is_token(method) || !is_visible_ascii(target)) return refused(400);
    auto is_digit = [](char c) { return c >= '0' && c <= '9'; };
    if (version.size() != 8 || !version.starts_with("HTTP/") || !is_digit(version[5]) || version[6] != '.' ||
        !is_digit(version[7]))
        return refused(400);
    if (version != "HTTP/1.1" && version != "HTTP/1.0") return refused(505);
    const bool http_1_0 = version == "HTTP/1.0";
    parsed.method = std::string(method);
    parsed.target = std::string(target);
    std::optional<std::size_t> length;
    std::size_t at = line_end + 2;
    while (at < head_end) {
        auto end = data.find("\r\n", at);
        std::string_view header = data.substr(at, end - at);
        at = end + 2;
        // A folded line continues the one before for some readers and starts a header for
        // others, as does a name with blanks before its colon; other names that are not tokens,
        // and controls in a value, are cut or kept differently by different readers: none of
        // them is read here.
        auto colon = header.find(':');
        if (colon == std::string_view::npos || !is_token(header.substr(0, colon))) return refused(400);
        if (std::ranges::any_of(header.substr(colon + 1), [](char c) { return c != '\t' && is_control(c); }))
            return refused(400);
        auto name = ascii_lower(std::string(header.substr(0, colon)));
        auto value = trim(header.substr(colon + 1));
        if (name == "content-length") {
            if (value.empty() || value.size() > 12 || value.find_first_not_of("0123456789") != std::string::npos)
                return refused(400);
            auto parsed_length = std::stoull(value);
            if (length && *length != parsed_length) return refused(400);
            length = parsed_length;
        } else if (name == "transfer-encoding") {
            // No coding is read here (identity names none), so the body's end would be unknown;
            // in HTTP/1.0 the header is faulty framing in itself (RFC 9112 6.1).
            return refused(http_1_0 ? 400 : 501);
        } else if (name == "expect" && !http_1_0 && ascii_lower(value) == "100-continue") {
            // An HTTP/1.0 client knows no interim answer (RFC 9110 10.1.1).
            parsed.wants_continue = true;
        }
        if (must_be_single(name))
            for (const auto& seen : parsed.headers)
                if (seen.name == name) return refused(400);
        parsed.headers.push_back({std::move(name), std::move(value)});
    }
    std::size_t wanted = length.value_or(0);
    if (wanted > limits.max_body) return refused(413);
    parsed.body_length = wanted;
    if (data.size() < head_end + 4 + wanted) return parsed;
    parsed.body = std::string(data.substr(head_end + 4, wanted));
    parsed.kind = Kind::complete;
    return parsed;
}

struct LoopbackHttpServer::Connection {
    int fd;
    std::string data;
    std::chrono::steady_clock::time_point accepted;
    // When it is refused unless its request is whole: its deadline, or sooner once the head has
    // told how large the body is.
    std::chrono::steady_clock::time_point due;
    bool sized = false;
    bool continued = false;
};

LoopbackRequest::LoopbackRequest(int fd, std::string method, std::string target, std::vector<LoopbackHeader> headers,
                                 std::string body)
    : fd_(fd), method_(std::move(method)), target_(std::move(target)), headers_(std::move(headers)),
      body_(std::move(body)) {}

std::optional<std::string> LoopbackRequest::header(std::string_view name) const {
    for (const auto& header : headers_)
        if (header.name == name) return header.value;
    return std::nullopt;
}

LoopbackRequest::~LoopbackRequest() {
    if (fd_ >= 0) ::close(fd_);
}

bool LoopbackRequest::respond(int status, const std::string& content_type, const std::string& body,
                              const std::vector<LoopbackHeader>& extra) {
    if (fd_ < 0) return false;
    int flags = ::fcntl(fd_, F_GETFL);
    ::fcntl(fd_, F_SETFL, flags & ~O_NONBLOCK);
    timeval limit{2, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    auto text = response_text(status, content_type, body, extra);
    // The answer to HEAD is that to GET without its body (RFC 9110 9.3.2).
    if (method_ == "HEAD") text.resize(text.size() - body.size());
    std::string_view rest(text);
    bool delivered = true;
    while (!rest.empty()) {
        auto sent = ::send(fd_, rest.data(), rest.size(), MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR) continue;
        if (sent <= 0) {
            delivered = false;
            break;
        }
        rest.remove_prefix(static_cast<std::size_t>(sent));
    }
    ::shutdown(fd_, SHUT_WR);
    ::close(fd_);
    fd_ = -1;
    return delivered;
}

platform::Result<std::unique_ptr<LoopbackHttpServer>> LoopbackHttpServer::start(LoopbackLimits limits) {
    int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (listener < 0) return platform::fail(system_error_text(errno));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listener, 64) != 0 ||
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        int code = errno;
        ::close(listener);
        return platform::fail(system_error_text(code));
    }
    int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake < 0) {
        int code = errno;
        ::close(listener);
        return platform::fail(system_error_text(code));
    }
    std::unique_ptr<LoopbackHttpServer> server(new LoopbackHttpServer(listener, wake, ntohs(address.sin_port), limits));
    if (server->limits_.clock) server->limits_.clock->watch(wake);
    try {
        server->thread_ = std::thread([raw = server.get()] { raw->accept_loop(); });
    } catch (const std::system_error& error) {
        return platform::fail(error.what());
    }
    return server;
}

LoopbackHttpServer::LoopbackHttpServer(int listener, int wake, std::uint16_t port, LoopbackLimits limits)
    : listener_(listener), wake_(wake), port_(port), limits_(limits) {}

LoopbackHttpServer::~LoopbackHttpServer() {
    stopping_.store(true);
    std::uint64_t one = 1;
    (void)!::write(wake_, &one, sizeof one);
    if (thread_.joinable()) thread_.join();
    if (limits_.clock) limits_.clock->forget(wake_);
    ::close(listener_);
    ::close(wake_);
}

std::chrono::steady_clock::time_point LoopbackHttpServer::now() const {
    return limits_.clock ? limits_.clock->now() : std::chrono::steady_clock::now();
}

std::unique_ptr<LoopbackRequest> LoopbackHttpServer::next(std::chrono::milliseconds limit) {
    std::unique_lock lock(queue_mutex_);
    if (!queue_ready_.wait_for(lock, limit, [this] { return !queue_.empty(); })) return nullptr;
    auto request = std::move(queue_.front());
    queue_.pop_front();
    return request;
}

void LoopbackHttpServer::accept_loop() {
    using Kind = ParsedRequest::Kind;
    using std::chrono::steady_clock;
    std::vector<Connection> connections;
    platform::AcceptGate gate(listener_, [this] { return now(); });
    auto drop = [&connections, &gate](std::size_t index) {
        ::close(connections[index].fd);
        connections.erase(connections.begin() + static_cast<std::ptrdiff_t>(index));
        gate.freed();
    };
    auto refuse = [&](std::size_t index, int status) {
        send_all(connections[index].fd, refusal_text(status));
        drop(index);
    };
    // When a connection that kept the pace would have sent what this one has.
    auto progress = [this](const Connection& connection) {
        return connection.accepted + limits_.first_bytes + at_pace(connection.data.size(), limits_.pace);
    };
    // What a connection has sent toward a complete head: a flood's stalled connections send a
    // little of one, a browser its whole head at once.
    auto head_sent = [](const Connection& connection) {
        return connection.sized ? std::numeric_limits<std::size_t>::max() : connection.data.size();
    };
    // The connection to drop for a newcomer, if any is behind the pace.
    auto to_drop = [&](steady_clock::time_point now) {
        std::optional<std::size_t> found;
        for (std::size_t i = 0; i < connections.size(); ++i) {
            if (progress(connections[i]) >= now) continue;
            if (!found) {
                found = i;
                continue;
            }
            auto key = [&](const Connection& c) { return std::pair(head_sent(c), progress(c)); };
            if (key(connections[i]) < key(connections[*found])) found = i;
        }
        return found;
    };
    using std::chrono::milliseconds;
    while (!stopping_.load()) {
        auto now = this->now();
        bool full = connections.size() >= limits_.max_connections && !to_drop(now);
        auto rest = gate.resting();
        bool accepting = !full && !rest;
        std::vector<pollfd> polled{{listener_, static_cast<short>(accepting ? POLLIN : 0), 0}, {wake_, POLLIN, 0}};
        auto wait = std::min(milliseconds(500), rest.value_or(milliseconds(500)));
        for (const auto& connection : connections) {
            polled.push_back({connection.fd, POLLIN, 0});
            wait = std::min(wait, std::max(std::chrono::ceil<milliseconds>(connection.due - now), milliseconds(0)));
            // Full, and all keep the pace: look again when the first of them falls behind.
            if (full)
                wait = std::min(wait,
                                std::max(std::chrono::ceil<milliseconds>(progress(connection) - now), milliseconds(1)));
        }
        if (::poll(polled.data(), polled.size(), static_cast<int>(wait.count())) < 0 && errno != EINTR) break;
        if (stopping_.load()) break;
        now = this->now();

        // Connections first: indexes in `polled` match `connections` until one is removed.
        for (std::size_t i = connections.size(); i-- > 0;) {
            auto& connection = connections[i];
            auto events = polled[i + 2].revents;
            if (!(events & (POLLIN | POLLHUP | POLLERR))) {
                if (now >= connection.due) refuse(i, 408);
                continue;
            }
            char buffer[16384];
            auto got = ::recv(connection.fd, buffer, sizeof buffer, 0);
            if (got < 0 && (errno == EAGAIN || errno == EINTR)) continue;
            if (got < 0) {
                drop(i);
                continue;
            }
            if (got == 0) {
                // The peer ended its side before the request was whole: a body cut short is
                // refused rather than delivered in part.
                if (connection.data.empty()) drop(i);
                else refuse(i, 400);
                continue;
            }
            connection.data.append(buffer, static_cast<std::size_t>(got));
            auto parsed = parse_request(connection.data, limits_);
            if (parsed.kind == Kind::refused) {
                refuse(i, parsed.status);
                continue;
            }
            if (parsed.kind == Kind::incomplete) {
                if (parsed.head_complete && !connection.sized) {
                    // A small body has no need of the whole deadline to arrive, and may not hold
                    // its slot for it.
                    connection.sized = true;
                    connection.due =
                        std::min(connection.due, now + limits_.body_grace + at_pace(parsed.body_length, limits_.pace));
                }
                if (parsed.wants_continue && !connection.continued) {
                    send_all(connection.fd, "HTTP/1.1 100 Continue\r\n\r\n");
                    connection.continued = true;
                }
                if (now >= connection.due) refuse(i, 408);
                continue;
            }
            auto request =
                std::make_unique<LoopbackRequest>(connection.fd, std::move(parsed.method), std::move(parsed.target),
                                                  std::move(parsed.headers), std::move(parsed.body));
            connections.erase(connections.begin() + static_cast<std::ptrdiff_t>(i));
            {
                std::lock_guard lock(queue_mutex_);
                queue_.push_back(std::move(request));
            }
            queue_ready_.notify_one();
        }

        if (polled[1].revents & POLLIN) {
            std::uint64_t value;
            (void)!::read(wake_, &value, sizeof value);
        }
        if (polled[0].revents & POLLIN) {
            for (;;) {
                std::optional<std::size_t> behind;
                if (connections.size() >= limits_.max_connections && !(behind = to_drop(now))) break;
                int fd = gate.accept();
                if (fd < 0) break;
                // The slow one is told what its deadline would have told it.
                if (behind) refuse(*behind, 408);
                connections.push_back({fd, {}, now, now + limits_.deadline});
            }
        }
    }
    for (auto& connection : connections) ::close(connection.fd);
}

} // namespace nalvo::auth
