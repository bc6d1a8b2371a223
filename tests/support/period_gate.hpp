#pragma once
// Waits of the code under test that end when the test says so. Passed in where that code would
// sleep out a period (the model's idle unload, a sign-in server's lifetime), so what a case checks
// never hangs on how long a busy machine took between two of its steps.
#include <chrono>
#include <condition_variable>
#include <mutex>

namespace nalvo::testing {

class PeriodGate {
public:
    // The waiting side: the periods are numbered in the order they begin.
    void wait() {
        std::unique_lock lock(mutex_);
        const int mine = begun_++;
        changed_.notify_all();
        changed_.wait(lock, [&] { return mine < passed_ || open_; });
    }
    // The first `count` periods pass, once that many have begun; false if they did not in time.
    bool pass(int count, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
        std::unique_lock lock(mutex_);
        if (!changed_.wait_for(lock, limit, [&] { return begun_ >= count; })) return false;
        if (count > passed_) passed_ = count;
        changed_.notify_all();
        return true;
    }
    // From now on no period holds anything up.
    void open() {
        std::lock_guard lock(mutex_);
        open_ = true;
        changed_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    int begun_ = 0;
    int passed_ = 0;
    bool open_ = false;
};

} // namespace nalvo::testing
