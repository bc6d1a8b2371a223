#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <optional>

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <platform/accept_gate.hpp>
#include <platform/single_instance.hpp>

namespace platform {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::uint32_t kMaxMessage = 1 << 20;
constexpr const char* kSocketName = "instance.sock";
constexpr const char* kLockName = "instance.lock";
// A launcher's whole hand-over: connecting, sending and the answer.
constexpr auto kHandOverTime = std::chrono::seconds(5);
// What the instance gives one connection to deliver its whole message.
constexpr auto kMessageTime = std::chrono::seconds(5);
// Connections served at once. While all are taken, a new one takes the place of the one that has
// fallen furthest behind a minimum pace, so connections that sit idle cannot keep a launch out;
// while all keep it (or wait only for their launcher's close), new ones wait in the listen queue.
constexpr std::size_t kMaxPeers = 64;
// The pace, in bytes per second, at which the largest message arrives within its time.
constexpr std::size_t kPace = kMaxMessage / static_cast<std::size_t>(kMessageTime.count());
// Before this, a connection is not dropped for another: a launcher taken from the queue before its
// first bytes arrived still has them read.
constexpr auto kFirstBytesTime = std::chrono::milliseconds(250);

std::string errno_text(const char* what) { return std::string(what) + ": " + std::strerror(errno); }
std::string folder_error(const std::filesystem::path& path) {
    int code = errno;
    return "runtime folder " + path.string() + ": " + std::strerror(code);
}

void put_u32(std::string& out, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) out += static_cast<char>((value >> (8 * i)) & 0xff);
}

bool get_u32(std::string_view& in, std::uint32_t& value) {
    if (in.size() < 4) return false;
    value = 0;
    for (int i = 0; i < 4; ++i) value |= static_cast<std::uint32_t>(static_cast<unsigned char>(in[i])) << (8 * i);
    in.remove_prefix(4);
    return true;
}

// Whether fd became ready for `events` before the deadline.
bool wait_until(int fd, short events, Clock::time_point deadline) {
    for (;;) {
        auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) return false;
        pollfd p{fd, events, 0};
        int ready = ::poll(&p, 1, static_cast<int>(left));
        if (ready < 0 && errno == EINTR) continue;
        return ready > 0;
    }
}

bool write_all(int fd, std::string_view bytes, Clock::time_point deadline) {
    while (!bytes.empty()) {
        auto n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno == EAGAIN && wait_until(fd, POLLOUT, deadline)) continue;
        if (n <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// The running instance acts on a launch only once its launcher has read the whole "OK" and
// closed: a launcher that gives up closes with the answer unread (or before it was sent), and
// the instance sees that as a reset (or a broken pipe) and drops the launch.
bool read_answer(int fd, Clock::time_point deadline) {
    char answer[2];
    std::size_t got = 0;
    while (got < sizeof answer) {
        if (!wait_until(fd, POLLIN, deadline)) return false;
        auto n = ::recv(fd, answer + got, sizeof answer - got, 0);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n <= 0) return false;
        got += static_cast<std::size_t>(n);
    }
    return std::string_view(answer, sizeof answer) == "OK";
}

// A busy instance leaves a connection waiting in its queue; connect() waits for room at most
// until the deadline and then fails with EAGAIN.
bool connect_until(int fd, const sockaddr_un& address, Clock::time_point deadline) {
    auto left =
        std::max(std::chrono::ceil<std::chrono::microseconds>(deadline - Clock::now()), std::chrono::microseconds(1));
    timeval limit{static_cast<time_t>(left.count() / 1000000), static_cast<suseconds_t>(left.count() % 1000000)};
    if (::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit) != 0) return false;
    return ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
}

// A folder of the shell's own for the socket and the lock, so that a peer cannot stand in.
// It is opened without following a link and checked on the opened folder itself: this
// user's, a folder, closed to everyone else. A folder the shell did not create is never
// chmodded; one that fails the checks is passed over, never used.
struct PrivateFolder {
    std::filesystem::path path;
    int fd = -1;
};

Result<PrivateFolder> open_private_folder(const std::filesystem::path& path) {
    bool created = ::mkdir(path.c_str(), 0700) == 0;
    if (!created && errno != EEXIST) return fail(folder_error(path));
    int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return fail(folder_error(path));
    struct stat info {};
    std::string problem;
    if (::fstat(fd, &info) != 0) problem = folder_error(path);
    else if (!S_ISDIR(info.st_mode) || info.st_uid != ::getuid())
        problem = "runtime folder " + path.string() + " does not belong to this user";
    else if (created && (info.st_mode & 07777) != 0700 && ::fchmod(fd, 0700) != 0)
        problem = folder_error(path);  // an unusual umask narrowed our own new folder
    else if (!created && (info.st_mode & 07777) != 0700)
        problem = "runtime folder " + path.string() + " is not private";
    if (!problem.empty()) {
        ::close(fd);
        return fail(problem);
    }
    return PrivateFolder{path, fd};
}

// The first usable folder of the candidates. Each candidate has a few numbered
// alternatives that every process of this user tries in the same order, so one that
// somebody else made first does not keep the shell from starting.
Result<PrivateFolder> first_private_folder(const std::vector<std::filesystem::path>& candidates) {
    std::string problem = "no runtime folder";
    for (const auto& candidate : candidates) {
        for (int alternative = 0; alternative < 4; ++alternative) {
            auto path = alternative == 0
                            ? candidate
                            : std::filesystem::path(candidate.string() + "." + std::to_string(alternative));
            auto folder = open_private_folder(path);
            if (folder) return folder;
            problem = folder.error();
        }
    }
    return fail(problem);
}

sockaddr_un socket_address(const std::filesystem::path& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
    return address;
}

} // namespace

std::string encode_launch_message(const LaunchMessage& message) {
    std::string out = "NALVO1";
    put_u32(out, static_cast<std::uint32_t>(message.args.size()));
    for (const auto& arg : message.args) {
        put_u32(out, static_cast<std::uint32_t>(arg.size()));
        out += arg;
    }
    put_u32(out, static_cast<std::uint32_t>(message.cwd.size()));
    out += message.cwd;
    return out;
}

Result<LaunchMessage> decode_launch_message(std::string_view in) {
    if (in.substr(0, 6) != "NALVO1") return fail("not a launch message");
    in.remove_prefix(6);
    LaunchMessage message;
    std::uint32_t count = 0;
    if (!get_u32(in, count) || count > in.size()) return fail("truncated launch message");
    for (std::uint32_t i = 0; i < count; ++i) {
        std::uint32_t size = 0;
        if (!get_u32(in, size) || size > in.size()) return fail("truncated launch message");
        message.args.emplace_back(in.substr(0, size));
        in.remove_prefix(size);
    }
    std::uint32_t size = 0;
    if (!get_u32(in, size) || size != in.size()) return fail("truncated launch message");
    message.cwd = std::string(in);
    return message;
}

Result<SingleInstance::Acquired> SingleInstance::acquire(const std::vector<std::filesystem::path>& folders,
                                                         const LaunchMessage& message, Receiver receiver) {
    auto folder = NALVO_TRY(first_private_folder(folders));
    auto socket_path = folder.path / kSocketName;
    if (socket_path.native().size() >= sizeof(sockaddr_un{}.sun_path)) {
        ::close(folder.fd);
        return fail("runtime folder path is too long");
    }
    int lock_fd = ::openat(folder.fd, kLockName, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    auto lock_error = errno_text("open lock file");
    ::close(folder.fd);
    if (lock_fd < 0) return fail(lock_error);
    // Held only while deciding; two processes started together take turns here.
    while (::flock(lock_fd, LOCK_EX) != 0) {
        if (errno != EINTR) {
            ::close(lock_fd);
            return fail(errno_text("lock"));
        }
    }
    auto unlock = [&] { ::close(lock_fd); };

    auto address = socket_address(socket_path);
    int client = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (client < 0) {
        unlock();
        return fail(errno_text("socket"));
    }
    auto deadline = Clock::now() + kHandOverTime;
    if (connect_until(client, address, deadline)) {
        unlock();
        if (!peer_is_same_user(client)) {
            ::close(client);
            return fail("the running instance belongs to another user");
        }
        bool taken = ::fcntl(client, F_SETFL, O_NONBLOCK) == 0 &&
                     write_all(client, encode_launch_message(message), deadline) && ::shutdown(client, SHUT_WR) == 0 &&
                     read_answer(client, deadline);
        ::close(client);
        if (!taken) return fail("the running instance did not take the launch");
        return Acquired{Role::forwarded, nullptr};
    }
    int refused = errno;
    ::close(client);
    // An instance listens but did not take the connection in time: taking its place would
    // leave two.
    if (refused == EAGAIN || refused == EINTR) {
        unlock();
        return fail("the running instance did not take the launch");
    }

    // Nobody listens: a socket file left by a crashed instance is stale.
    ::unlink(socket_path.c_str());
    int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (listener < 0) {
        unlock();
        return fail(errno_text("socket"));
    }
    mode_t old_mask = ::umask(0077);
    int bound = ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::umask(old_mask);
    if (bound != 0 || ::listen(listener, 16) != 0) {
        auto text = errno_text("bind");
        ::close(listener);
        unlock();
        return fail(text);
    }
    unlock();

    std::unique_ptr<SingleInstance> instance(new SingleInstance());
    instance->socket_path_ = socket_path;
    instance->listen_fd_ = listener;
    instance->receiver_ = std::move(receiver);
    if (::pipe2(instance->wake_fd_, O_CLOEXEC) != 0) return fail(errno_text("pipe"));
    instance->thread_ = std::thread([raw = instance.get()] { raw->serve(); });
    return Acquired{Role::primary, std::move(instance)};
}

namespace {

// One connection to the instance: reading its message until the deadline, then, answered,
// waiting for its launcher to close.
struct Peer {
    int fd = -1;
    Clock::time_point accepted;
    Clock::time_point deadline;
    std::string data;
    std::optional<LaunchMessage> answered;
};

void drop(Peer& peer) {
    ::close(peer.fd);
    peer.fd = -1;
}

// Reads what has arrived, and answers once the launcher has sent all of it.
void receive(Peer& peer) {
    char buffer[16384];
    for (;;) {
        auto n = ::recv(peer.fd, buffer, sizeof buffer, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno == EAGAIN) return;
        if (n < 0) return drop(peer);
        if (n == 0) break;
        peer.data.append(buffer, static_cast<std::size_t>(n));
        if (peer.data.size() > kMaxMessage) return drop(peer);
    }
    auto message = decode_launch_message(peer.data);
    if (!message || ::send(peer.fd, "OK", 2, MSG_NOSIGNAL) != 2) return drop(peer);
    peer.answered = std::move(*message);
}

// When a connection that kept the pace would have sent what this one has.
Clock::time_point progress(const Peer& peer) {
    auto bytes = static_cast<long long>(peer.data.size());
    return peer.accepted + kFirstBytesTime + std::chrono::microseconds(bytes * 1'000'000 / kPace);
}

// The peer still sending that is furthest behind the pace, if any is behind it.
std::optional<std::size_t> furthest_behind(const std::vector<Peer>& peers, Clock::time_point now) {
    std::optional<std::size_t> found;
    auto earliest = now;
    for (std::size_t i = 0; i < peers.size(); ++i)
        if (!peers[i].answered && peers[i].fd >= 0 && progress(peers[i]) < earliest) {
            earliest = progress(peers[i]);
            found = i;
        }
    return found;
}

// The launcher closed: the launch is acted on only when it had read the whole answer.
void finish(Peer& peer, const SingleInstance::Receiver& receiver) {
    int error = 0;
    socklen_t length = sizeof error;
    bool read = ::getsockopt(peer.fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0;
    drop(peer);
    if (read && receiver) receiver(std::move(*peer.answered));
}

} // namespace

// Serves every connection at once, so a slow or silent one holds up no other.
void SingleInstance::serve() {
    std::vector<Peer> peers;
    std::vector<pollfd> fds;
    AcceptGate gate(listen_fd_, Clock::now);
    for (;;) {
        auto now = Clock::now();
        auto rest = gate.resting();
        // Full, and nobody to drop: the listener stays out of the poll until that changes.
        bool full = peers.size() >= kMaxPeers && !furthest_behind(peers, now);
        int timeout = rest ? static_cast<int>(rest->count()) : -1;
        auto wake_by = [&](Clock::time_point at, long long at_least) {
            auto left = std::chrono::ceil<std::chrono::milliseconds>(at - now).count();
            timeout = static_cast<int>(std::clamp<long long>(left, at_least, timeout < 0 ? INT_MAX : timeout));
        };
        fds.assign({{wake_fd_[0], POLLIN, 0}, {!rest && !full ? listen_fd_ : -1, POLLIN, 0}});
        for (const auto& peer : peers) {
            // An answered peer is only waited on for its close (reported without asking).
            fds.push_back({peer.fd, static_cast<short>(peer.answered ? 0 : POLLIN), 0});
            if (peer.answered) continue;
            wake_by(peer.deadline, 0);
            // Look again when the first of them falls behind.
            if (full) wake_by(progress(peer), 1);
        }
        if (::poll(fds.data(), fds.size(), timeout) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (fds[0].revents) break;
        now = Clock::now();
        for (std::size_t i = 0; i < peers.size(); ++i) {
            auto& peer = peers[i];
            auto revents = fds[2 + i].revents;
            if (peer.answered) {
                if (revents) finish(peer, receiver_);
                continue;
            }
            if (revents) receive(peer);
            if (peer.fd >= 0 && !peer.answered && now >= peer.deadline) drop(peer);
        }
        if (std::erase_if(peers, [](const Peer& peer) { return peer.fd < 0; }) > 0) gate.freed();
        while (fds[1].revents) {
            std::optional<std::size_t> behind;
            if (peers.size() >= kMaxPeers && !(behind = furthest_behind(peers, now))) break;
            int fd = gate.accept();
            if (fd < 0) break;
            if (!peer_is_same_user(fd)) {
                ::close(fd);
                continue;
            }
            if (behind) {
                drop(peers[*behind]);
                peers.erase(peers.begin() + static_cast<std::ptrdiff_t>(*behind));
            }
            peers.push_back({fd, now, now + kMessageTime, {}, std::nullopt});
            // What a launcher sent before it was taken is read at once.
            receive(peers.back());
            if (peers.back().fd < 0) peers.pop_back();
        }
    }
    for (auto& peer : peers) ::close(peer.fd);
}

SingleInstance::~SingleInstance() {
    if (wake_fd_[1] >= 0) {
        char byte = 1;
        (void)!::write(wake_fd_[1], &byte, 1);
    }
    if (thread_.joinable()) thread_.join();
    if (listen_fd_ >= 0) {
        ::close(listen_fd_);
        ::unlink(socket_path_.c_str());
    }
    for (int fd : wake_fd_)
        if (fd >= 0) ::close(fd);
}

} // namespace platform
