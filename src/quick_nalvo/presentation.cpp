// Presenting, toggling and dismissing the quick-capture windows under the readiness
// handshake: nothing is shown before its page is ready, and a hide request counts only for
// the presentation that the page saw.
#include "lib/run_events.hpp"
#include "native_bridge/native_bridge.hpp"
#include "quick_nalvo/access.hpp"
#include "quick_nalvo/page_recovery.hpp"
#include "quick_nalvo/quick_nalvo.hpp"

namespace nalvo {

using quick::lock_reviews;
using quick::on_loop;
using quick::visible;

namespace {

// A presentation or dismissal queued for a window that has since been destroyed (or replaced
// under the same label) must not bring the window's entry back.
bool still_open(platform::App& app, const platform::WindowPtr& window) {
    return window && app.get_window(window->label()) == window;
}

} // namespace

// Runs on the event-loop thread. If the page is not ready, it only records show_pending so that
// quick_nalvo_ready presents the window later. Otherwise it places a hidden window again, takes a
// new presentation id, then shows and focuses the window and sends the page the clipboard context
// with that id. Each read or change of the entry is its own short lock section, so no window call
// runs under the lock.
void present_quick_nalvo_window(platform::App& app, const platform::WindowPtr& window) {
    if (!still_open(app, window)) return;
    const auto& label = window->label();
    bool ready = false;
    {
        auto entries = lock_reviews(app);
        if (!entries) return;
        // Inserting here matters: a request made before the page's first readiness still leaves
        // show_pending for quick_nalvo_ready to find.
        auto& entry = entry_for_change(**entries, label);
        ready = entry.ready;
        // The page's readiness presents it.
        entry.show_pending = !ready;
    }
    if (!ready) {
        // The stopped page never reports ready: asking for the window is the user's reload.
        if (shows_stopped_page(app, label)) (void)window->reload();
        return;
    }
    bool shown = visible(*window);
    bool presented = false;
    {
        auto entries = lock_reviews(app);
        if (!entries) return;
        presented = entry_for_read(**entries, label).presented;
    }
    // A window that is already shown and presented gets no new id. The page's current presentation
    // id stays valid, and a hide request it sends later still counts.
    if (shown && presented) return;
    // user_moved is cleared and placement redone only for a hidden window. A window that is
    // visible but not marked presented keeps its current place.
    if (!shown) {
        {
            auto entries = lock_reviews(app);
            if (!entries) return;
            entry_for_change(**entries, label).user_moved = false;
        }
        place_quick_nalvo_window(app, *window);
    }
    std::uint64_t id = 0;
    {
        auto entries = lock_reviews(app);
        if (!entries) return;
        auto& entry = entry_for_change(**entries, label);
        // Ids rise by one per presentation, so the first is 1. dismiss_quick_window compares the
        // id the page returns against this value. If presentation 3 is current, a late hide
        // carrying 2 is ignored.
        id = ++entry.presentation_id;
        entry.presented = true;
    }
    (void)window->unminimize();
    (void)window->show();
    (void)window->set_focus();
    // The clipboard is read after the window is shown and outside the lock.
    auto context = read_clipboard_context(app);
    // Keys in sorted order, as the page has always received them.
    platform::Json payload{
        {"hasImage", context.hasImage}, {"isUrl", context.isUrl}, {"presentationId", id}, {"text", context.text}};
    (void)app.emit_to(label, "quick-nalvo:show", payload);
}

// The closure holds the app pointer and a copy of the window pointer. present_quick_nalvo_window
// checks still_open again because the window may be gone when the loop runs it.
void schedule_quick_nalvo_presentation(platform::App& app, platform::WindowPtr window) {
    if (!window) return;
    platform::App* target = &app;
    on_loop(app, [target, window] { present_quick_nalvo_window(*target, window); });
}

// Visibility alone is not enough. The entry must also be marked presented, which only
// present_quick_nalvo_window sets and dismiss_quick_window clears.
bool is_window_presented(platform::App& app, const platform::Window& window) {
    if (!visible(window)) return false;
    auto entries = lock_reviews(app);
    if (!entries) return false;
    return entry_for_read(**entries, window.label()).presented;
}

bool is_hidden_review_window(const platform::Window& window) {
    return is_review_window_label(window.label()) && !visible(window);
}

// A window that is already presented is only unminimized and focused. It gets no new id and no
// show event. Any other window goes through a full scheduled presentation.
void raise_or_present_window(platform::App& app, platform::WindowPtr window) {
    if (!window) return;
    if (is_window_presented(app, *window)) {
        app.post([window] {
            (void)window->unminimize();
            (void)window->set_focus();
        });
        return;
    }
    schedule_quick_nalvo_presentation(app, std::move(window));
}

// Hidden review windows come first: if any exist, each is raised or presented and the inbox reader
// is left alone. A visible reader is raised. A hidden reader has its session-wait and suppression
// flags cleared and show_pending set, so an explicit show overrides an earlier suppression.
void show_quick_nalvo(platform::App& app) {
    std::vector<platform::WindowPtr> hidden_reviews;
    for (const auto& window : app.windows())
        if (is_hidden_review_window(*window)) hidden_reviews.push_back(window);
    if (!hidden_reviews.empty()) {
        for (auto& window : hidden_reviews) raise_or_present_window(app, window);
        return;
    }
    auto reader = app.get_window("quick-nalvo");
    if (!reader) return;
    if (reader->is_visible().value_or(false)) {
        raise_or_present_window(app, reader);
        return;
    }
    {
        auto entries = lock_reviews(app);
        if (entries) {
            auto& entry = entry_for_change(**entries, "quick-nalvo");
            entry.review_awaiting_session = false;
            entry.auto_present_suppressed = false;
            entry.show_pending = true;
        }
    }
    raise_or_present_window(app, reader);
}

// Hidden leads to show. Presented and focused leads to the page being asked to dismiss itself, so
// the hide arrives with the page's own presentation id. Any other case raises or presents the
// window.
void toggle_quick_nalvo(platform::App& app) {
    auto reader = app.get_window("quick-nalvo");
    if (!reader) return;
    if (!visible(*reader)) {
        show_quick_nalvo(app);
        return;
    }
    if (is_window_presented(app, *reader)) {
        if (reader->is_focused().value_or(false)) {
            // The page finishes what it is doing and asks to be hidden.
            (void)app.emit_to("quick-nalvo", "quick-nalvo:dismiss", nullptr);
            return;
        }
    }
    raise_or_present_window(app, reader);
}

void request_quick_nalvo_review(platform::App& app) {
    bool has_session = false;
    {
        auto entries = lock_reviews(app);
        if (!entries) return;
        auto& entry = entry_for_change(**entries, "quick-nalvo");
        // review_delivered records whether the review event goes out now, which happens only with
        // a session.
        entry.review_delivered = entry.has_session;
        has_session = entry.has_session;
        // Lets quick_nalvo_ready, once a session arrives, end the presentation made only for
        // signing in.
        if (!has_session) entry.review_awaiting_session = true;
    }
    if (has_session) {
        (void)app.emit_to("quick-nalvo", "quick-nalvo:review", nullptr);
        return;
    }
    // Without a session the page cannot open reviews: present it so the user can sign in.
    if (auto reader = app.get_window("quick-nalvo")) schedule_quick_nalvo_presentation(app, reader);
}

// Marks the native inbox as started and hides the main window. A ready page gets the review
// request at once. Otherwise review_pending waits for quick_nalvo_ready to act on it.
void start_native_inbox_capture(platform::App& app) {
    startup_flags().fetch_or(kNativeInboxStarted);
    if (auto main = app.get_window("main")) (void)main->hide();
    bool ready = false;
    {
        auto entries = lock_reviews(app);
        if (!entries) return;
        auto& entry = entry_for_change(**entries, "quick-nalvo");
        ready = entry.ready;
        entry.review_pending = !ready;
    }
    if (ready) request_quick_nalvo_review(app);
}

void schedule_quick_window_dismiss(platform::App& app, platform::WindowPtr window,
                                   std::optional<std::uint64_t> presentation_id) {
    if (!window) return;
    platform::App* target = &app;
    on_loop(app, [target, window, presentation_id] { dismiss_quick_window(*target, window, presentation_id); });
}

// Without an id, as sent by quick_nalvo_ready, the dismissal is unconditional. With an id, it
// counts only while that id is the current presented one. The window is then hidden. A completed
// review window is destroyed. Any other window is reset to the default size and told to reset its
// page.
void dismiss_quick_window(platform::App& app, const platform::WindowPtr& window,
                          std::optional<std::uint64_t> presentation_id) {
    if (!still_open(app, window)) return;
    const auto& label = window->label();
    if (!is_quick_nalvo_label(label)) return;
    {
        auto entries = lock_reviews(app);
        if (!entries) return;
        auto& entry = entry_for_change(**entries, label);
        // A hide request left over from an earlier presentation.
        if (presentation_id && (!entry.presented || *presentation_id != entry.presentation_id)) return;
        entry.presented = false;
    }
    cancel_window_interactive_requests(label);
    bool completed = false;
    bool presented_again = false;
    {
        auto entries = lock_reviews(app);
        if (!entries) return;
        completed = entry_for_read(**entries, label).review_completed;
    }
    {
        auto entries = lock_reviews(app);
        if (!entries) return;
        presented_again = entry_for_read(**entries, label).presented;
    }
    // A presentation that marked the entry again after the flag was cleared wins. The window stays
    // shown and only takes cursor events again.
    if (presented_again) {
        (void)window->set_ignore_cursor_events(false);
        return;
    }
    (void)window->hide();
    if (completed) {
        (void)window->destroy();
        return;
    }
    (void)window->set_ignore_cursor_events(false);
    (void)window->set_size({kQuickWindowWidth, kQuickWindowHeight});
    (void)app.emit_to(label, "quick-nalvo:reset", nullptr);
}

// Records readiness and the session state, consumes the pending show and review flags, and decides
// what to do. The actions run after the lock is released, in order: hide, review request,
// presentation. Example: the reader's first readiness with no pending flags, a draft and a session
// gives was_ready false, so present is true.
platform::Status quick_nalvo_ready(platform::App& app, const platform::WindowPtr& window, bool has_session,
                                   bool has_draft) {
    const auto& label = window->label();
    if (!is_quick_nalvo_label(label)) return platform::ok();
    bool shown = visible(*window);
    bool hide_now = false;
    bool present = false;
    bool request = false;
    {
        auto entries = NALVO_TRY(lock_reviews(app));
        auto& entry = entry_for_change(*entries, label);
        // A presented flag on a hidden window does not count as presented here.
        bool presented = shown && entry.presented;
        entry.has_session = has_session;
        if (has_session) {
            // A presentation made only because the session was missing ends now.
            hide_now = entry.review_awaiting_session && presented;
            // Once set, suppression lasts until show_quick_nalvo clears it. Until then, readiness
            // only forwards a pending review and never presents the reader.
            entry.auto_present_suppressed = entry.auto_present_suppressed || entry.review_awaiting_session;
            entry.review_awaiting_session = false;
        }
        bool was_ready = entry.ready;
        bool pending = entry.show_pending;
        bool review = entry.review_pending;
        entry.ready = true;
        entry.show_pending = false;
        entry.review_pending = false;
        // A review window presents on any pending show, pending review or existing presentation.
        // It never issues a reader review request.
        if (is_review_window_label(label)) {
            present = pending || presented || review;
        } else if (pending) {
            present = true;
            request = review;
        } else if (entry.auto_present_suppressed) {
            request = review;
        } else if (review) {
            present = has_draft && has_session;
            request = true;
        } else {
            present = presented || (!was_ready && has_draft && has_session);
        }
    }
    if (hide_now) schedule_quick_window_dismiss(app, window, std::nullopt);
    if (request) request_quick_nalvo_review(app);
    if (present) schedule_quick_nalvo_presentation(app, window);
    return platform::ok();
}

} // namespace nalvo
