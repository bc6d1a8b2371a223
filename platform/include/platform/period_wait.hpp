#pragma once
// Waiting out a period (a server's lifetime, an idle time) through a seam: none sleeps through
// it; a test passes its own, so that the period ends when the test says so and not when a busy
// machine gets round to waking the sleeper.
#include <chrono>
#include <functional>
#include <thread>

namespace platform {

using PeriodWait = std::function<void(std::chrono::milliseconds period)>;

inline void wait_out(const PeriodWait& wait, std::chrono::milliseconds period) {
    if (wait) wait(period);
    else std::this_thread::sleep_for(period);
}

} // namespace platform
