#include "support/file_faults.hpp"

#include <atomic>
#include <cerrno>
#include <mutex>

#include <unistd.h>

#include <platform/files.hpp>

namespace nalvo::testing::file_faults {
namespace {

struct Faults {
    std::mutex mutex;
    std::atomic<bool> armed{false};
    std::filesystem::path folder;
    Call call = Call::write;
    int code = 0;
    std::atomic<int> failures{0};
};

Faults& faults() {
    static Faults state;
    return state;
}

// The code the call on fd fails with, or 0.
int injected(int fd, Call call) {
    auto& state = faults();
    if (!state.armed) return 0;
    char link[4096];
    auto size = ::readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), link, sizeof link - 1);
    if (size <= 0) return 0;
    std::filesystem::path path(std::string(link, static_cast<std::size_t>(size)));
    std::lock_guard lock(state.mutex);
    if (call != state.call) return 0;
    // A file with no name yet reads as "<folder>/#<inode> (deleted)"; a folder is itself.
    if (path.parent_path() != state.folder && path != state.folder) return 0;
    ++state.failures;
    return state.code;
}

} // namespace

void fail_in(const std::filesystem::path& folder, Call call, int code) {
    auto& state = faults();
    std::lock_guard lock(state.mutex);
    state.folder = std::filesystem::weakly_canonical(folder);
    state.call = call;
    state.code = code;
    state.failures = 0;
    state.armed = true;
}

void clear() { faults().armed = false; }

int failures() { return faults().failures; }

} // namespace nalvo::testing::file_faults

namespace platform::file_io {

ssize_t write(int fd, const void* data, std::size_t size) {
    using namespace nalvo::testing::file_faults;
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
