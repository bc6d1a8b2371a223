// Alone in its translation unit so that a test binary can link its own version in.
#include <platform/process_io.hpp>

namespace platform::process_io {

int spawn(pid_t* child, const char* path, const posix_spawnattr_t* attributes, char* const argv[], char* const envp[]) {
    return ::posix_spawn(child, path, nullptr, attributes, argv, envp);
}

} // namespace platform::process_io
