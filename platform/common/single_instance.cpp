#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <platform/single_instance.hpp>

namespace platform {

namespace {

constexpr std::uint32_t kMaxMessage = 1 << 20;
constexpr const char* kSocketName = "instance.sock";
constexpr const char* kLockName = "instance.lock";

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

bool write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        auto n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// Reads until the peer closes its side, bounded in size and time.
Result<std::string> read_all(int fd) {
    std::string data;
    char buffer[4096];
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        int ready = ::poll(&p, 1, 2000);
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) return fail("timed out reading a launch message");
        auto n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return fail(errno_text("recv"));
        if (n == 0) return data;
        data.append(buffer, static_cast<std::size_t>(n));
        if (data.size() > kMaxMessage) return fail("launch message too large");
    }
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

bool peer_is_same_user(int fd) {
    ucred credentials{};
    socklen_t length = sizeof credentials;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0) return false;
    return credentials.uid == ::getuid();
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
    if (::connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
        unlock();
        if (!peer_is_same_user(client)) {
            ::close(client);
            return fail("the running instance belongs to another user");
        }
        bool sent = write_all(client, encode_launch_message(message));
        ::shutdown(client, SHUT_WR);
        // Wait for the primary to confirm, so the launch is not lost if we exit at once.
        auto ack = sent ? read_all(client) : Result<std::string>(fail("send failed"));
        ::close(client);
        if (!ack || *ack != "OK") return fail("the running instance did not take the launch");
        return Acquired{Role::forwarded, nullptr};
    }
    ::close(client);

    // Nobody listens: a socket file left by a crashed instance is stale.
    ::unlink(socket_path.c_str());
    int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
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

void SingleInstance::serve() {
    for (;;) {
        pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_fd_[0], POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if (fds[1].revents) return;
        int peer = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (peer < 0) continue;
        if (!peer_is_same_user(peer)) {
            ::close(peer);
            continue;
        }
        auto data = read_all(peer);
        auto message = data ? decode_launch_message(*data) : Result<LaunchMessage>(fail(data.error()));
        if (message) {
            write_all(peer, "OK");
            if (receiver_) receiver_(std::move(*message));
        }
        ::close(peer);
    }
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
