#include <platform/accept_gate.hpp>

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace platform {

bool peer_is_same_user(int fd) {
    ucred credentials{};
    socklen_t length = sizeof credentials;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0) return false;
    return credentials.uid == ::getuid();
}

AcceptGate::AcceptGate(int listener, std::function<Clock::time_point()> now)
    : listener_(listener), now_(std::move(now)) {}

std::optional<std::chrono::milliseconds> AcceptGate::resting() {
    if (!rest_until_) return std::nullopt;
    auto left = std::chrono::ceil<std::chrono::milliseconds>(*rest_until_ - now_());
    if (left.count() <= 0) {
        rest_until_.reset();
        return std::nullopt;
    }
    return left;
}

int AcceptGate::accept() {
    if (resting()) return -1;
    for (;;) {
        int fd = socket_io::accept4(listener_, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd >= 0) return fd;
        switch (errno) {
        case EINTR: continue;
        case EAGAIN:  // none left
            return -1;
        // The connection in hand failed (its peer gave up, or a rule refused it); the loop polls
        // again and takes the next one.
        case ECONNABORTED:
        case EPROTO:
        case EPERM: return -1;
        default:
            // Out of descriptors or memory (EMFILE, ENFILE, ENOBUFS, ENOMEM), or a listener
            // that fails whatever is queued: trying again at once would only fail again.
            rest_until_ = now_() + kRest;
            return -1;
        }
    }
}

} // namespace platform
