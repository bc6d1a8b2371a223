// Alone in its translation unit so that a test binary can link its own versions in.
#include <platform/files.hpp>

#include <unistd.h>

namespace platform::file_io {

ssize_t write(int fd, const void* data, std::size_t size) { return ::write(fd, data, size); }

int fsync(int fd) { return ::fsync(fd); }

} // namespace platform::file_io
