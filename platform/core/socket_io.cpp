// Alone in its translation unit so that a test binary can link its own version in.
#include <platform/accept_gate.hpp>

#include <sys/socket.h>

namespace platform::socket_io {

int accept4(int listener, int flags) { return ::accept4(listener, nullptr, nullptr, flags); }

} // namespace platform::socket_io
