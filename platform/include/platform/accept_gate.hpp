#pragma once
// Accepting connections in a server's poll loop.
namespace platform {

// The accept call of the servers' loops, alone in its translation unit so that a test binary can
// link its own version in.
namespace socket_io {
int accept4(int listener, int flags);
} // namespace socket_io

} // namespace platform
