#pragma once
// The start of another program, alone in a translation unit of its own (process_io.cpp) so that
// a test binary can link its own version in and make it fail as a real system can.
#include <spawn.h>

namespace platform::process_io {

// posix_spawn without file actions: 0 or the error number.
int spawn(pid_t* child, const char* path, const posix_spawnattr_t* attributes, char* const argv[], char* const envp[]);

} // namespace platform::process_io
