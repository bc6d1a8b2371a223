#pragma once
// A pool of worker threads started on demand, up to a bound. With an idle limit, a thread
// that found no work for that long ends, so a burst of blocking work leaves nothing behind.
// A task that throws is caught and logged so one failing command cannot take a worker down
// with it.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include <platform/result.hpp>

namespace platform {

class TaskPool {
public:
    TaskPool(std::string name, unsigned threads, std::optional<std::chrono::milliseconds> idle_limit = std::nullopt);
    ~TaskPool();
    TaskPool(const TaskPool&) = delete;
    TaskPool& operator=(const TaskPool&) = delete;

    void spawn(std::function<void()> task);
    // Runs work, which returns a Result, on this pool and hands that Result to then on the same
    // thread. Nobody waits: a task worker must not sit on a long block, and a blocking thread
    // that waited for this pool could find every thread taken. When work throws (logged like
    // any task) or the task is dropped unrun, then gets fail(failure) instead, exactly once.
    template <class Work, class Then>
    void run(Work work, Then then, std::string failure);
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

template <class Work, class Then>
void TaskPool::run(Work work, Then then, std::string failure) {
    using R = std::invoke_result_t<Work&>;
    struct Outcome {
        explicit Outcome(Then next) : then(std::move(next)) {}
        void finish(R result) {
            if (!done.exchange(true)) then(std::move(result));
        }
        Then then;
        std::atomic<bool> done{false};
    };
    auto outcome = std::make_shared<Outcome>(std::move(then));
    // Fires when the last copy of the task goes: after work answered, or in its place.
    std::shared_ptr<void> dropped(
        nullptr, [outcome, failure = std::move(failure)](void*) { outcome->finish(R(platform::fail(failure))); });
    spawn([outcome, dropped, work = std::move(work)]() mutable { outcome->finish(work()); });
}

} // namespace platform
