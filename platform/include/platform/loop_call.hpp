#pragma once
// A call handed to an event-loop thread that the calling thread waits for, within a limit.
// A call given up on never takes effect behind the caller's back: one the loop has not
// started is dropped, and the result of one already running is handed to `undo` on the loop
// thread when it finishes (a window created for a caller who was told it failed).
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace platform {

inline constexpr const char* kLoopLate = "the desktop's event loop did not answer in time";

template <class R>
void keep_result(R&) {}

// post: queues a task for the loop thread. Must not be called on the loop thread.
template <class R, class Post, class F, class U = void (*)(R&)>
R call_on_loop(Post&& post, std::chrono::milliseconds limit, F&& fn, R late, U undo = &keep_result<R>) {
    struct Pending {
        std::mutex mutex;
        std::condition_variable done;
        enum class Stage { queued, running, finished, abandoned } stage = Stage::queued;
        std::optional<R> value;
    };
    auto pending = std::make_shared<Pending>();
    post([pending, fn = std::forward<F>(fn), undo = std::move(undo)]() mutable {
        {
            std::lock_guard lock(pending->mutex);
            if (pending->stage == Pending::Stage::abandoned) return;
            pending->stage = Pending::Stage::running;
        }
        R value = fn();
        std::unique_lock lock(pending->mutex);
        if (pending->stage == Pending::Stage::abandoned) {
            lock.unlock();
            undo(value);
            return;
        }
        pending->value = std::move(value);
        pending->stage = Pending::Stage::finished;
        pending->done.notify_all();
    });
    std::unique_lock lock(pending->mutex);
    if (!pending->done.wait_for(lock, limit, [&] { return pending->stage == Pending::Stage::finished; })) {
        pending->stage = Pending::Stage::abandoned;
        return late;
    }
    return std::move(*pending->value);
}

} // namespace platform
