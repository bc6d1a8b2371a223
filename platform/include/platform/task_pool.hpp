#pragma once
// A fixed-size pool of worker threads started on first use. A task that throws is caught
// and logged so one failing command cannot take a worker down with it.
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace platform {

class TaskPool {
public:
    TaskPool(std::string name, unsigned threads);
    ~TaskPool();
    TaskPool(const TaskPool&) = delete;
    TaskPool& operator=(const TaskPool&) = delete;

    void spawn(std::function<void()> task);
    // Waits until every task queued so far has finished (tests use it to settle).
    void wait_idle();

private:
    void worker();
    std::string name_;
    unsigned size_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable idle_;
    std::deque<std::function<void()>> queue_;
    std::vector<std::thread> threads_;
    unsigned busy_ = 0;
    bool stopping_ = false;
};

} // namespace platform
