/*
 * Stands in for platform::file_io::write and fsync in a test binary, so that a write or sync on a
 * descriptor whose path lies under an armed folder fails with a chosen errno, or a write is cut
 * short and the process killed. One process-wide Faults record holds a single armed rule; the
 * public fail functions and kill_in_write_below set it through arm, and clear disarms it. Each
 * wrapped call looks up its descriptor's path under /proc/self/fd and compares it with the folder,
 * then passes the call through to the system when nothing matches.
 */
#include "support/file_faults.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <mutex>

#include <unistd.h>

#include <platform/files.hpp>

namespace nalvo::testing::file_faults {
namespace {

enum class Action { fail, kill };

// armed and failures are atomic so the wrappers can test and count without the mutex. The
// remaining fields change only under it, together, in arm.
struct Faults {
    std::mutex mutex;
    std::atomic<bool> armed{false};
    std::filesystem::path folder;
    bool below = false;
    bool itself = false;  // the folder, not what it holds
    Call call = Call::write;
    Action action = Action::fail;
    int code = 0;
    std::size_t kill_after = 0;
    std::atomic<int> failures{0};
};

Faults& faults() {
    static Faults state;
    return state;
}

// True when the folder's components are a prefix of the path's and the path has at least one more.
// For folder /a/b, /a/b/c/d matches, while /a/b itself and /a/bc do not.
bool is_below(const std::filesystem::path& path, const std::filesystem::path& folder) {
    auto [end, at] = std::mismatch(folder.begin(), folder.end(), path.begin(), path.end());
    return end == folder.end() && at != path.end();
}

// Whether the call on fd is one the armed fault takes.
bool matches(int fd, Call call, Faults& state) {
    if (!state.armed) return false;
    char link[4096];
    // readlink does not end the text with a null, so the path is built from the returned size.
    auto size = ::readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), link, sizeof link - 1);
    if (size <= 0) return false;
    std::filesystem::path path(std::string(link, static_cast<std::size_t>(size)));
    if (call != state.call) return false;
    // A file with no name yet reads as "<folder>/#<inode> (deleted)"; a folder is itself.
    if (state.itself) return path == state.folder;
    if (state.below) return is_below(path, state.folder);
    // Without below or itself, the rule takes the files directly in the folder and the folder
    // itself.
    return path.parent_path() == state.folder || path == state.folder;
}

// The code the call on fd fails with, or 0.
int injected(int fd, Call call) {
    auto& state = faults();
    if (!state.armed) return 0;
    std::lock_guard lock(state.mutex);
    // A kill rule never makes a call fail; it is handled only in kill_if_armed.
    if (!matches(fd, call, state) || state.action != Action::fail) return 0;
    ++state.failures;
    return state.code;
}

// Writes part of the data and ends the process when the write is the one to die in.
void kill_if_armed(int fd, const void* data, std::size_t size) {
    auto& state = faults();
    if (!state.armed) return;
    std::size_t part = 0;
    {
        std::lock_guard lock(state.mutex);
        if (state.action != Action::kill || !matches(fd, Call::write, state)) return;
        // For a 10-byte write with bytes set to 4, 4 bytes reach the file before the kill.
        part = std::min(size, state.kill_after);
    }
    (void)::write(fd, data, part);
    ::kill(::getpid(), SIGKILL);
    ::pause();
}

void arm(const std::filesystem::path& folder, bool below, Call call, Action action, int code, std::size_t bytes,
         bool itself = false) {
    auto& state = faults();
    std::lock_guard lock(state.mutex);
    // The folder is resolved the same way readlink resolves descriptor paths, so a folder given
    // through a link still matches.
    state.folder = std::filesystem::weakly_canonical(folder);
    state.below = below;
    state.itself = itself;
    state.call = call;
    state.action = action;
    state.code = code;
    state.kill_after = bytes;
    // failures starts again at zero on every arm, whichever function armed it.
    state.failures = 0;
    state.armed = true;
}

} // namespace

void fail_in(const std::filesystem::path& folder, Call call, int code) {
    arm(folder, false, call, Action::fail, code, 0);
}

void fail_below(const std::filesystem::path& folder, Call call, int code) {
    arm(folder, true, call, Action::fail, code, 0);
}

void fail_folder(const std::filesystem::path& folder, Call call, int code) {
    arm(folder, false, call, Action::fail, code, 0, true);
}

void kill_in_write_below(const std::filesystem::path& folder, std::size_t bytes) {
    arm(folder, true, Call::write, Action::kill, 0, bytes);
}

void clear() { faults().armed = false; }

int failures() { return faults().failures; }

} // namespace nalvo::testing::file_faults

namespace platform::file_io {

ssize_t write(int fd, const void* data, std::size_t size) {
    using namespace nalvo::testing::file_faults;
    // The kill check runs first, so a kill rule acts before any failure; with neither rule
    // matching, the call goes to the system write.
    kill_if_armed(fd, data, size);
    if (int code = injected(fd, Call::write)) {
        errno = code;
        return -1;
    }
    return ::write(fd, data, size);
}

int fsync(int fd) {
    using namespace nalvo::testing::file_faults;
    if (int code = injected(fd, Call::fsync)) {
        errno = code;
        return -1;
    }
    return ::fsync(fd);
}

} // namespace platform::file_io
