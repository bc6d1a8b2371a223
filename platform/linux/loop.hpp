#pragma once
// The event loop on the GTK main loop: one-shot tasks run on the loop thread strictly in
// the order posted, from any thread. Tasks that arrive while one of them spins a nested
// main loop (a clipboard wait) wait for it instead of overtaking.
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <thread>

#include <platform/result.hpp>

namespace platform::linux_desktop {

class Loop {
public:
    Loop();
    void post(std::function<void()> task);
    bool on_loop_thread() const { return std::this_thread::get_id() == thread_; }
    void run();

    // Runs fn on the loop thread and waits for its result; on the loop thread it runs at once.
    // `late` is the answer when the loop does not get to it in time (a stuck or ending loop).
    template <class R, class F>
    R call(F&& fn, R late) {
        if (on_loop_thread()) return fn();
        auto promise = std::make_shared<std::promise<R>>();
        auto future = promise->get_future();
        post([promise, fn = std::forward<F>(fn)]() mutable { promise->set_value(fn()); });
        if (future.wait_for(kCallLimit) != std::future_status::ready) return late;
        return future.get();
    }
    template <class F>
    Status call_status(F&& fn) {
        return call<Status>(std::forward<F>(fn), fail("the desktop's event loop did not answer in time"));
    }

    static constexpr std::chrono::seconds kCallLimit{10};

private:
    static int dispatch(void* self);
    void schedule_locked();
    std::thread::id thread_;
    std::mutex mutex_;
    std::deque<std::function<void()>> tasks_;
    bool scheduled_ = false;
    bool running_task_ = false;
};

} // namespace platform::linux_desktop
