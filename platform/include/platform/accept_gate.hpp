#pragma once
// The listener side of a server's poll loop. An accept that fails for want of descriptors or
// memory leaves the connection queued and the listener readable, so a loop that polled it again
// at once would spin until the shortage ended. The gate rests the listener instead: the loop
// leaves it out of its poll and sleeps, serving the connections it holds, until one of its own
// connections closes (a descriptor is free again) or a short rest has passed; then the queue is
// served as before. A failure that ends only the connection in hand is passed over.
#include <chrono>
#include <functional>
#include <optional>

namespace platform {

class AcceptGate {
public:
    using Clock = std::chrono::steady_clock;
    // How long the listener rests when nothing of the server's own closes meanwhile.
    static constexpr std::chrono::milliseconds kRest{100};

    // `now` is the clock of the server's own deadlines.
    AcceptGate(int listener, std::function<Clock::time_point()> now);

    // While the listener rests, how long it still does (at least 1 ms); none when the loop may
    // poll it.
    std::optional<std::chrono::milliseconds> resting();
    // The next queued connection, non-blocking and closed on exec; -1 once none is left, the
    // one in hand failed, or the listener now rests.
    int accept();
    // The loop closed one of its connections.
    void freed() { rest_until_.reset(); }

private:
    int listener_;
    std::function<Clock::time_point()> now_;
    std::optional<Clock::time_point> rest_until_;
};

// Whether the process at the other end of a Unix socket runs as this user (what it cannot forge).
bool peer_is_same_user(int fd);

// The accept call of the gate, alone in its translation unit so that a test binary can link its
// own version in.
namespace socket_io {
int accept4(int listener, int flags);
} // namespace socket_io

} // namespace platform
