#pragma once
// Shared helpers of the quick-capture operations.
#include <functional>

#include <platform/app.hpp>

#include "quick_nalvo/review_state.hpp"

namespace nalvo::quick {

using ReviewGuard = platform::Mutex<ReviewMap>::Guard;

// The ReviewState map, locked; an error when the state is missing or its lock is broken (the
// step that needs it is then skipped).
inline platform::Result<ReviewGuard> lock_reviews(platform::App& app) {
    auto state = app.state<ReviewState>();
    if (!state) return platform::fail(platform::kPoisonedLock);
    // The application keeps the state alive as long as any guard can exist.
    return state->entries.lock();
}

// Runs the task on the event-loop thread: at once when already there, else handed over.
inline void on_loop(platform::App& app, std::function<void()> task) {
    if (app.on_loop_thread()) task();
    else app.post(std::move(task));
}

inline bool visible(const platform::Window& window) { return window.is_visible().value_or(false); }

} // namespace nalvo::quick
