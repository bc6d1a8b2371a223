/*
 * Stands in for platform::socket_io::accept4 in a test binary: every call is recorded in one
 * process-wide Faults record and may return an injected errno instead of accepting. Tests arm
 * failures with fail and clear, then read the recorded calls or block until enough have arrived;
 * each accept4 call notifies the condition variable that those waits sleep on. AllDescriptorsTaken
 * is separate: it lowers the open-file limit and fills every free descriptor, so real accepts fail
 * with EMFILE.
 */
#include "support/accept_faults.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>

#include <platform/accept_gate.hpp>

namespace nalvo::testing::accept_faults {
namespace {

// A loop that spins calls millions of times; a few thousand are enough to show it.
constexpr std::size_t kKeptCalls = 4096;

// remaining counts down the injected failures: zero means none, a positive value that many, and a
// negative value every call. count counts all calls, while calls keeps only the first kKeptCalls.
struct Faults {
    std::mutex mutex;
    std::condition_variable called;
    int code = 0;
    int remaining = 0;  // below zero: every call
    std::vector<Call> calls;
    std::size_t count = 0;
};

// A function-local static, so it is built on first use, whichever thread gets there first.
Faults& faults() {
    static Faults state;
    return state;
}

} // namespace

// Both fields change under one lock, so an accept never sees a new code with an old count. fail(0,
// 0) is what clear uses to stop injecting.
void fail(int code, int times) {
    auto& state = faults();
    std::lock_guard lock(state.mutex);
    state.code = code;
    state.remaining = times;
}

void clear() { fail(0, 0); }

std::vector<Call> calls() {
    auto& state = faults();
    std::lock_guard lock(state.mutex);
    return state.calls;
}

std::size_t call_count() {
    auto& state = faults();
    std::lock_guard lock(state.mutex);
    return state.count;
}

void forget_calls() {
    auto& state = faults();
    std::lock_guard lock(state.mutex);
    state.calls.clear();
    state.count = 0;
}

// Only the kept calls are searched, so a count beyond kKeptCalls is never reached and the wait
// times out.
bool wait_for(int error, std::size_t count, std::chrono::milliseconds limit) {
    auto& state = faults();
    std::unique_lock lock(state.mutex);
    return state.called.wait_for(lock, limit, [&] {
        return static_cast<std::size_t>(std::ranges::count(state.calls, error, &Call::error)) >= count;
    });
}

// Scans the calls in order and is true once an EAGAIN follows exactly count accepted calls. For
// count 2, [0, 0, EAGAIN] is true, but [0, EAGAIN, 0] is false: the EAGAIN came after only one.
bool wait_for_drained(std::size_t count, std::chrono::milliseconds limit) {
    auto& state = faults();
    std::unique_lock lock(state.mutex);
    return state.called.wait_for(lock, limit, [&] {
        std::size_t taken = 0;
        for (const auto& call : state.calls) {
            if (taken == count && call.error == EAGAIN) return true;
            if (call.error == 0) ++taken;
        }
        return false;
    });
}

AllDescriptorsTaken::AllDescriptorsTaken() {
    int base = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (base < 0 || ::getrlimit(RLIMIT_NOFILE, &saved_) != 0) return;
    held_.push_back(base);
    int highest = base;
    // The highest open number includes any descriptor the scan itself holds, so the lowered limit
    // leaves room for it.
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd"))
        highest = std::max(highest, std::stoi(entry.path().filename().string()));
    // Every number below the limit is then in use once the holes under the highest are filled.
    rlimit lowered = saved_;
    // A limit of highest + 1 makes the numbers 0 through highest the whole usable range. The loop
    // below then fills every hole in it.
    lowered.rlim_cur = static_cast<rlim_t>(highest) + 1;
    // The limit is only ever lowered. If it is already lower, nothing is taken and full stays
    // false.
    if (lowered.rlim_cur > saved_.rlim_cur || ::setrlimit(RLIMIT_NOFILE, &lowered) != 0) return;
    lowered_ = true;
    // F_DUPFD returns the lowest free number each time, so the loop fills every hole until the
    // limit stops it.
    for (int fd; (fd = ::fcntl(base, F_DUPFD_CLOEXEC, 0)) >= 0;) held_.push_back(fd);
    // full_ is true only when the loop stopped on EMFILE; any other error leaves some number free.
    full_ = errno == EMFILE;
}

AllDescriptorsTaken::~AllDescriptorsTaken() { release(); }

// Calling this twice is harmless: held_ is emptied and the limit is restored only once.
void AllDescriptorsTaken::release() {
    for (int fd : held_) ::close(fd);
    held_.clear();
    if (lowered_) ::setrlimit(RLIMIT_NOFILE, &saved_);
    lowered_ = false;
}

} // namespace nalvo::testing::accept_faults

namespace platform::socket_io {

int accept4(int listener, int flags) {
    using namespace nalvo::testing::accept_faults;
    auto& state = faults();
    // The time is taken before the call, so a blocking accept is recorded when it began.
    auto at = std::chrono::steady_clock::now();
    int injected = 0;
    {
        std::lock_guard lock(state.mutex);
        // The lock is dropped before the real accept, so a blocking accept never holds up fail,
        // calls or the waits.
        if (state.remaining != 0) {
            injected = state.code;
            if (state.remaining > 0) --state.remaining;
        }
    }
    int fd = injected ? -1 : ::accept4(listener, nullptr, nullptr, flags);
    // The result is the injected code if one was used, otherwise errno from a failed accept,
    // otherwise 0 for a taken connection.
    int error = injected ? injected : fd < 0 ? errno : 0;
    {
        std::lock_guard lock(state.mutex);
        ++state.count;
        if (state.calls.size() < kKeptCalls) state.calls.push_back({at, error});
    }
    state.called.notify_all();
    // errno is set again last, since locking and push_back above may have changed it.
    errno = error;
    return fd;
}

} // namespace platform::socket_io
