#pragma once
// A pool of worker threads started on demand, up to a bound. With an idle limit, a thread
// that found no work for that long ends, so a burst of blocking work leaves nothing behind.
// A task that throws is caught and logged so one failing command cannot take a worker down
// with it.
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace platform {

class TaskPool {
public:
    TaskPool(std::string name, unsigned threads, std::optional<std::chrono::milliseconds> idle_limit = std::nullopt);
    ~TaskPool();
    TaskPool(const TaskPool&) = delete;
    TaskPool& operator=(const TaskPool&) = delete;

    void spawn(std::function<void()> task);
    // Waits until every task queued so far has finished (tests use it to settle).
    void wait_idle();
    // Threads alive now (tests and benchmarks watch the pool grow and shrink).
    std::size_t threads() const;

private:
    void worker(std::list<std::thread>::iterator self);
    void reap();  // joins threads that ended; with mutex_ held
    std::string name_;
    unsigned size_;
    std::optional<std::chrono::milliseconds> idle_limit_;
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable idle_;
    std::deque<std::function<void()>> queue_;
    std::list<std::thread> threads_;
    std::vector<std::thread> ended_;
    unsigned busy_ = 0;
    unsigned waiting_ = 0;
    bool stopping_ = false;
};

} // namespace platform
