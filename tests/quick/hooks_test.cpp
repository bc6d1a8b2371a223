/*
 * Drives window lifecycle events through the fake desktop and checks their effects on document
 * generations, quick-capture entries and dismiss events. Closing, reloading and destroying windows
 * each go through desktop().pump() before the checks, and entry state is read back through
 * QuickShell.
 */
#include <gtest/gtest.h>

#include "native_bridge/native_bridge.hpp"
#include "quick/quick_fixture.hpp"
#include "quick_nalvo/quick_nalvo.hpp"

namespace {

using nalvo::testing::json_value;
using nalvo::testing::QuickShell;
using platform::Json;

// Closing main only hides it: the window still exists, its document generation rises and the app
// sets no exit code.
TEST(WindowHooks, CloseRequests) {
    QuickShell s({"nalvo"});
    ASSERT_TRUE(s.window_state("main").visible);
    auto generation = nalvo::document_generation("main").value();
    s.desktop().request_close("main");
    s.desktop().pump();
    EXPECT_FALSE(s.window_state("main").visible);
    EXPECT_FALSE(s.window_state("main").destroyed);
    EXPECT_TRUE(s.app().get_window("main"));
    EXPECT_GT(nalvo::document_generation("main").value(), generation);
    EXPECT_FALSE(s.desktop().exit_code());

    // A quick-capture window stays open and every quick-capture page is asked to dismiss.
    ASSERT_EQ(json_value(s.invoke("quick-nalvo", "quick_nalvo_open_reviews", {{"deliveryIds", Json::array({"d1"})}})),
              Json(nullptr));
    // A close request on the review window keeps it open and instead sends a null dismiss to main,
    // quick-nalvo and the review.
    s.desktop().request_close("quick-nalvo-review-d1");
    s.desktop().pump();
    EXPECT_TRUE(s.app().get_window("quick-nalvo-review-d1"));
    EXPECT_EQ(s.events("quick-nalvo:dismiss"),
              (std::vector<std::string>{"main<-null", "quick-nalvo<-null", "quick-nalvo-review-d1<-null"}));
    for (const auto& event : s.desktop().events())
        if (event.event == "quick-nalvo:dismiss") {
            EXPECT_FALSE(event.emitted_to) << "sent to all windows";
        }
}

TEST(WindowHooks, PageLoadsResetTheHandshake) {
    QuickShell s;
    // A reader that handed a review to its old page gets it again after a reload.
    nalvo::start_native_inbox_capture(s.app());
    s.ready("quick-nalvo", true);
    ASSERT_EQ(s.events("quick-nalvo:review").size(), 1u);
    ASSERT_TRUE(s.entry("quick-nalvo").review_delivered);

    auto generation = nalvo::document_generation("quick-nalvo").value();
    // The reload puts the review back to pending and clears ready, so the next readiness sends it
    // again as a second event.
    s.desktop().load_page("quick-nalvo");
    s.desktop().pump();
    auto entry = s.entry("quick-nalvo");
    EXPECT_TRUE(entry.review_pending);
    EXPECT_FALSE(entry.review_delivered);
    EXPECT_FALSE(entry.ready);
    // Started and finished each reach the hook; only the start cancels.
    EXPECT_EQ(nalvo::document_generation("quick-nalvo").value(), generation + 1);
    s.ready("quick-nalvo", true);
    EXPECT_EQ(s.events("quick-nalvo:review").size(), 2u);

    // A hidden review window's reload makes its next readiness present it.
    s.invoke("quick-nalvo", "quick_nalvo_open_reviews", {{"deliveryIds", Json::array({"r1"})}});
    // The review window is shown on readiness, hidden, then reloaded while hidden; its next
    // readiness shows it again.
    s.ready("quick-nalvo-review-r1", false);
    ASSERT_TRUE(s.window_state("quick-nalvo-review-r1").visible);
    s.invoke("quick-nalvo-review-r1", "quick_nalvo_hide");
    s.desktop().pump();
    ASSERT_FALSE(s.window_state("quick-nalvo-review-r1").visible);
    s.desktop().load_page("quick-nalvo-review-r1");
    s.desktop().pump();
    s.ready("quick-nalvo-review-r1", false);
    EXPECT_TRUE(s.window_state("quick-nalvo-review-r1").visible);

    // The main window's load cancels its requests but makes no entry.
    auto main_generation = nalvo::document_generation("main").value();
    s.desktop().load_page("main");
    s.desktop().pump();
    EXPECT_EQ(nalvo::document_generation("main").value(), main_generation + 1);
    EXPECT_FALSE(s.has_entry("main"));
}

// Completing the done review keeps its entry after its window is destroyed, while the open
// review's entry is removed.
TEST(WindowHooks, DestroyedWindowsDropTheirEntryUnlessTheReviewWasCompleted) {
    QuickShell s;
    s.invoke("quick-nalvo", "quick_nalvo_open_reviews", {{"deliveryIds", Json::array({"open", "done"})}});
    EXPECT_EQ(json_value(s.invoke("quick-nalvo-review-done", "quick_nalvo_complete_review")), Json(nullptr));
    for (const char* label : {"quick-nalvo-review-open", "quick-nalvo-review-done"}) {
        ASSERT_TRUE(s.app().get_window(label)->destroy());
        s.desktop().pump();
    }
    EXPECT_FALSE(s.has_entry("quick-nalvo-review-open"));
    EXPECT_TRUE(s.has_entry("quick-nalvo-review-done"));
    EXPECT_FALSE(s.app().get_window("quick-nalvo-review-done"));
}

// Presenting or dismissing a destroyed window's handle later must not recreate its entry. Opening
// the same delivery again creates a new window object with a fresh entry.
TEST(WindowHooks, LatePresentationsOfADestroyedReviewLeaveNoEntry) {
    QuickShell s;
    const std::string label = "quick-nalvo-review-late";
    auto open = [&] {
        return json_value(
            s.invoke("quick-nalvo", "quick_nalvo_open_reviews", {{"deliveryIds", Json::array({"late"})}}));
    };
    ASSERT_EQ(open(), Json(nullptr));
    auto window = s.app().get_window(label);
    ASSERT_TRUE(window);
    ASSERT_TRUE(window->destroy());
    s.desktop().pump();
    ASSERT_FALSE(s.has_entry(label));

    // What was queued for the window before it went runs now.
    nalvo::present_quick_nalvo_window(s.app(), window);
    nalvo::dismiss_quick_window(s.app(), window, std::nullopt);
    s.desktop().pump();
    EXPECT_FALSE(s.has_entry(label));

    ASSERT_EQ(open(), Json(nullptr));
    auto reopened = s.app().get_window(label);
    ASSERT_TRUE(reopened);
    EXPECT_NE(reopened, window);
    EXPECT_TRUE(s.has_entry(label));
}

} // namespace
