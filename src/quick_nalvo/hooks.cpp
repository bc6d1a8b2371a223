// The page-load and window-event hooks: a page that loads anew, or whose process ended, loses
// its readiness and its requests (and an ended one is loaded again); a close request hides or
// asks to dismiss; a destroyed window's state goes away.
#include "native_bridge/native_bridge.hpp"
#include "quick_nalvo/access.hpp"
#include "quick_nalvo/page_recovery.hpp"
#include "quick_nalvo/quick_nalvo.hpp"

namespace nalvo {

using quick::lock_reviews;

namespace {

// The window's page is gone, by a new load or by the end of its process: its readiness and
// its requests go with it.
void release_window_page(platform::App& app, const platform::WindowPtr& window) {
    const auto& label = window->label();
    if (is_quick_nalvo_label(label)) {
        if (auto entries = lock_reviews(app)) {
            auto& entry = entry_for_change(**entries, label);
            // The new page gets the review again: a review window's own, or one that the
            // inbox reader's old page had already received.
            entry.review_pending = entry.review_pending || is_review_window_label(label) || entry.review_delivered;
            entry.review_delivered = false;
            entry.ready = false;
            entry.presented = false;
        }
    }
    cancel_window_native_requests(label);
}

} // namespace

void on_quick_window_page_load(platform::App& app, const platform::WindowPtr& window,
                               const platform::PageLoadEvent& event) {
    if (event.stage != platform::PageLoadStage::started) return;
    note_page_loading(app, window->label());
    release_window_page(app, window);
}

void on_app_window_event(platform::App& app, const platform::WindowPtr& window, platform::WindowEvent& event) {
    const auto& label = window->label();
    if (event.kind() == platform::WindowEvent::Kind::close_requested) {
        if (label == "main") {
            // The program lives on in the tray until Quit.
            event.prevent_close();
            cancel_window_interactive_requests("main");
            (void)window->hide();
        } else if (is_quick_nalvo_label(label)) {
            event.prevent_close();
            // Every quick-capture page hears it and asks to be hidden when it is done.
            if (app.get_window(label)) (void)app.emit("quick-nalvo:dismiss", nullptr);
        }
        return;
    }
    if (event.kind() == platform::WindowEvent::Kind::page_process_ended) {
        // Released now, not at the reload's start: until then no presentation may count on a
        // page that is gone.
        release_window_page(app, window);
        recover_ended_page(app, window, event.end_reason());
        return;
    }
    if (event.kind() == platform::WindowEvent::Kind::destroyed) {
        if (auto entries = lock_reviews(app)) {
            auto found = (*entries)->find(label);
            // A completed review's entry outlives its window, so the delivery is not opened again.
            if (found != (*entries)->end() && !found->second.review_completed) (*entries)->erase(found);
        }
        cancel_window_native_requests(label);
        forget_page_recovery(app, label);
    }
}

} // namespace nalvo
