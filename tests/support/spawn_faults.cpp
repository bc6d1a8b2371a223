/*
 * Stands in for platform::process_io::spawn in a test binary. The atomic fault set by fail,
 * kill_instead or clear decides each call: zero calls posix_spawn, kKill makes this process send
 * itself SIGKILL, and any other value is returned as the start's error code.
 */
#include "support/spawn_faults.hpp"

#include <atomic>
#include <csignal>

#include <unistd.h>

#include <platform/process_io.hpp>

namespace nalvo::testing::spawn_faults {
namespace {

constexpr int kKill = -1;
std::atomic<int> fault{0};

} // namespace

void fail(int code) { fault = code; }
void kill_instead() { fault = kKill; }
void clear() { fault = 0; }

} // namespace nalvo::testing::spawn_faults

namespace platform::process_io {

int spawn(pid_t* child, const char* path, const posix_spawnattr_t* attributes, char* const argv[], char* const envp[]) {
    int code = nalvo::testing::spawn_faults::fault.load();
    if (code == nalvo::testing::spawn_faults::kKill) {
        ::kill(::getpid(), SIGKILL);
        ::pause();
    }
    if (code != 0) return code;
    return ::posix_spawn(child, path, nullptr, attributes, argv, envp);
}

} // namespace platform::process_io
