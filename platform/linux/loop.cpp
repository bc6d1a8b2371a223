#include <glib.h>
#include <gtk/gtk.h>

#include "loop.hpp"

namespace platform::linux_desktop {

Loop::Loop(std::chrono::milliseconds call_limit) : thread_(std::this_thread::get_id()), call_limit_(call_limit) {}

void Loop::post(std::function<void()> task) {
    std::lock_guard lock(mutex_);
    tasks_.push_back(std::move(task));
    if (!scheduled_ && !running_task_) schedule_locked();
}

void Loop::schedule_locked() {
    scheduled_ = true;
    // Default priority, ahead of redraws and idle work, so page traffic is not starved.
    g_idle_add_full(G_PRIORITY_DEFAULT, &Loop::dispatch, this, nullptr);
}

int Loop::dispatch(void* data) {
    auto* self = static_cast<Loop*>(data);
    // Runs the tasks queued when this dispatch began; later ones go to the next dispatch
    // so GTK events interleave with a long stream of tasks.
    std::size_t budget;
    {
        std::lock_guard lock(self->mutex_);
        self->scheduled_ = false;
        if (self->running_task_) return G_SOURCE_REMOVE;  // re-entered from a nested loop
        budget = self->tasks_.size();
        self->running_task_ = true;
    }
    while (budget-- > 0) {
        std::function<void()> task;
        {
            std::lock_guard lock(self->mutex_);
            if (self->tasks_.empty()) break;
            task = std::move(self->tasks_.front());
            self->tasks_.pop_front();
        }
        try {
            task();
        } catch (const std::exception& error) {
            g_printerr("[nalvo3-desktop] a loop task failed: %s\n", error.what());
        } catch (...) {
            g_printerr("[nalvo3-desktop] a loop task failed\n");
        }
    }
    std::lock_guard lock(self->mutex_);
    self->running_task_ = false;
    if (!self->tasks_.empty() && !self->scheduled_) self->schedule_locked();
    return G_SOURCE_REMOVE;
}

void Loop::run() { gtk_main(); }

} // namespace platform::linux_desktop
