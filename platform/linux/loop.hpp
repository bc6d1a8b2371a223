#pragma once
// The event loop on the GTK main loop: one-shot tasks run on the loop thread strictly in
// the order posted, from any thread. Tasks that arrive while one of them spins a nested
// main loop (a clipboard wait) wait for it instead of overtaking.
#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include <platform/loop_call.hpp>
#include <platform/result.hpp>

namespace platform::linux_desktop {

class Loop {
public:
    explicit Loop(std::chrono::milliseconds call_limit = kCallLimit);
    void post(std::function<void()> task);
    bool on_loop_thread() const { return std::this_thread::get_id() == thread_; }
    void run();

    // Runs fn on the loop thread and waits for its result; on the loop thread it runs at once.
    // `late` is the answer when the loop does not get to it in time (a stuck or ending loop).
    // A call given up on is dropped or undone (loop_call.hpp).
    template <class R, class F, class U = void (*)(R&)>
    R call(F&& fn, R late, U undo = &keep_result<R>) {
        if (on_loop_thread()) return fn();
        return call_on_loop<R>([this](std::function<void()> task) { post(std::move(task)); }, call_limit_,
                               std::forward<F>(fn), std::move(late), std::move(undo));
    }
    template <class F>
    Status call_status(F&& fn) {
        return call<Status>(std::forward<F>(fn), fail(kLoopLate));
    }

    static constexpr std::chrono::milliseconds kCallLimit{10000};

private:
    static int dispatch(void* self);
    void schedule_locked();
    std::thread::id thread_;
    std::chrono::milliseconds call_limit_;
    std::mutex mutex_;
    std::deque<std::function<void()>> tasks_;
    bool scheduled_ = false;
    bool running_task_ = false;
};

} // namespace platform::linux_desktop
