#pragma once
// A clock for the loopback server that stands still until the test moves it, so that deadlines
// are reached by the test's steps and not by how busy the machine is.
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <mutex>
#include <vector>

#include "auth_server/loopback_http.hpp"

namespace nalvo::testing {

class SteppedClock final : public auth::LoopbackClock {
public:
    std::chrono::steady_clock::time_point now() const override {
        std::lock_guard lock(mutex_);
        return now_;
    }
    // Moves the time on and wakes every server that reads it.
    void advance(std::chrono::steady_clock::duration step) {
        std::lock_guard lock(mutex_);
        now_ += step;
        std::uint64_t one = 1;
        for (int fd : watchers_) (void)!::write(fd, &one, sizeof one);
    }
    void watch(int wake_fd) override {
        std::lock_guard lock(mutex_);
        watchers_.push_back(wake_fd);
    }
    void forget(int wake_fd) override {
        std::lock_guard lock(mutex_);
        std::erase(watchers_, wake_fd);
    }

private:
    mutable std::mutex mutex_;
    std::chrono::steady_clock::time_point now_{std::chrono::hours(1)};
    std::vector<int> watchers_;
};

} // namespace nalvo::testing
