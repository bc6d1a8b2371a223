/*
 * Exercises the review windows the inbox reader opens for delivery identifiers. Each identifier
 * becomes a hidden window labelled quick-nalvo-review-<id> with a cascade slot and a pending
 * review, and is presented once its page reports ready. The tests cover argument checks, which
 * caller may open, resume or complete a review, how slots are reused, what completion and hiding
 * do, and how a show picks hidden review windows before the reader.
 */
#include <gtest/gtest.h>

#include "quick/quick_fixture.hpp"
#include "quick_nalvo/quick_nalvo.hpp"

namespace {

using nalvo::testing::error_text;
using nalvo::testing::json_value;
using nalvo::testing::QuickShell;
using platform::Json;

// Wraps a list as the deliveryIds argument that the open command takes.
Json ids(std::vector<std::string> list) { return Json{{"deliveryIds", list}}; }

TEST(ReviewWindows, OpenCreatesHiddenCascadedCopiesOfTheReader) {
    QuickShell s;
    s.desktop().take_log();
    // The duplicate b opens one window: a takes slot 0 and b takes slot 1, placed at 678,243 as
    // the placement arithmetic gives for slot 1.
    EXPECT_EQ(json_value(s.invoke("quick-nalvo", "quick_nalvo_open_reviews", ids({"a", "b", "b"}))), Json(nullptr));
    s.desktop().pump();
    EXPECT_EQ(s.entry("quick-nalvo-review-a").cascade_slot, 0u);
    EXPECT_EQ(s.entry("quick-nalvo-review-b").cascade_slot, 1u);
    EXPECT_TRUE(s.entry("quick-nalvo-review-b").review_pending);
    EXPECT_EQ(s.window_ops("quick-nalvo-review-b"), (std::vector<std::string>{"create", "set_position:678,243"}));
    auto window = s.desktop().window("quick-nalvo-review-a");
    ASSERT_TRUE(window);
    // The page learns its delivery from the URL's deliveryId query. The window starts hidden and
    // undecorated at the reader's 676 width.
    EXPECT_EQ(window->config().url, "/#/quick-nalvo?deliveryId=a");
    EXPECT_EQ(window->config().title, "Nalvo \u2014 Shared Nalvo");
    EXPECT_FALSE(window->config().visible);
    EXPECT_FALSE(window->config().decorations);
    EXPECT_EQ(window->config().width, 676);
    // The bridge script is injected into the reader and review pages but not into main.
    EXPECT_NE(window->init_script().find("QuickNalvoBridge"), std::string::npos);
    EXPECT_NE(s.desktop().window("quick-nalvo")->init_script().find("QuickNalvoBridge"), std::string::npos);
    EXPECT_EQ(s.desktop().window("main")->init_script().find("QuickNalvoBridge"), std::string::npos);
    EXPECT_FALSE(s.window_state("quick-nalvo-review-a").visible);

    // Its page's readiness presents it whatever the session says.
    s.ready("quick-nalvo-review-a", false, false);
    EXPECT_TRUE(s.window_state("quick-nalvo-review-a").visible);
    EXPECT_EQ(s.events("quick-nalvo:show").size(), 1u);
    EXPECT_EQ(s.events("quick-nalvo:show")[0].rfind("quick-nalvo-review-a<-", 0), 0u);
}

TEST(ReviewWindows, ErrorsAndCallers) {
    QuickShell s;
    // An 81-character identifier is rejected and the whole call fails before any window is made,
    // so a gets no entry.
    std::string long_id(81, 'x');
    EXPECT_EQ(error_text(s.invoke("quick-nalvo", "quick_nalvo_open_reviews", ids({"a", long_id}))),
              "Invalid review delivery identifier");
    EXPECT_FALSE(s.has_entry("quick-nalvo-review-a"));
    // An underscore also makes an identifier invalid.
    EXPECT_EQ(error_text(s.invoke("quick-nalvo", "quick_nalvo_open_reviews", ids({"a_b"}))),
              "Invalid review delivery identifier");
    // main is refused by a role check, while a review label with no window fails earlier with
    // "window not found".
    for (const char* caller : {"main", "quick-nalvo-review-a"}) {
        EXPECT_EQ(error_text(s.invoke(caller, "quick_nalvo_open_reviews", ids({"a"}))),
                  caller == std::string("main") ? "Only the inbox reader can open review windows" : "window not found");
        EXPECT_EQ(error_text(s.invoke(caller, "quick_nalvo_resume_review", {{"deliveryId", "a"}})),
                  caller == std::string("main") ? "Only Quick Nalvo can resume a review" : "window not found");
    }
    // A non-string identifier fails argument parsing before the identifier check.
    EXPECT_TRUE(error_text(s.invoke("quick-nalvo", "quick_nalvo_open_reviews", {{"deliveryIds", Json::array({1})}}))
                    .starts_with("invalid args"));
    // An empty identifier is invalid for resume, as it is for open.
    EXPECT_EQ(error_text(s.invoke("quick-nalvo", "quick_nalvo_resume_review", {{"deliveryId", ""}})),
              "Invalid review delivery identifier");

    // An empty list opens nothing and clears the reader's delivered review.
    nalvo::start_native_inbox_capture(s.app());
    s.ready("quick-nalvo", true);
    ASSERT_TRUE(s.entry("quick-nalvo").review_delivered);
    // An empty list opens nothing and clears review_delivered on the reader's entry.
    EXPECT_EQ(json_value(s.invoke("quick-nalvo", "quick_nalvo_open_reviews", ids({}))), Json(nullptr));
    EXPECT_FALSE(s.entry("quick-nalvo").review_delivered);

    // From a review window that exists the label check still refuses.
    s.invoke("quick-nalvo", "quick_nalvo_open_reviews", ids({"a"}));
    // Once the review window exists, its calls get past the lookup and are refused by the role
    // check.
    EXPECT_EQ(error_text(s.invoke("quick-nalvo-review-a", "quick_nalvo_open_reviews", ids({"b"}))),
              "Only the inbox reader can open review windows");
    EXPECT_EQ(error_text(s.invoke("quick-nalvo-review-a", "quick_nalvo_resume_review", {{"deliveryId", "b"}})),
              "Only Quick Nalvo can resume a review");

    // A window that cannot be built leaves no entry, and the hidden reader is presented.
    s.desktop().fail_operation("window:quick-nalvo-review-c:create", "out of windows");
    s.desktop().fail_operation("window:quick-nalvo-review-d:create", "still out");
    // Creation failures do not stop the list: e is still made, and the failures are joined with ";
    // " in order. The failed labels get no entry, and the reader is shown.
    EXPECT_EQ(error_text(s.invoke("quick-nalvo", "quick_nalvo_open_reviews", ids({"c", "e", "d"}))),
              "out of windows; still out");
    s.desktop().pump();
    EXPECT_FALSE(s.has_entry("quick-nalvo-review-c"));
    EXPECT_TRUE(s.has_entry("quick-nalvo-review-e"));
    EXPECT_TRUE(s.window_state("quick-nalvo").visible);
}

TEST(ReviewWindows, SlotsCompletionAndResume) {
    QuickShell s;
    // The three take slots 0, 1 and 2. Destroying s1 frees slot 1, so n1 takes it and n3 takes 3,
    // the lowest slot then free.
    s.invoke("quick-nalvo", "quick_nalvo_open_reviews", ids({"s0", "s1", "s2"}));
    ASSERT_TRUE(s.app().get_window("quick-nalvo-review-s1")->destroy());
    s.desktop().pump();
    s.invoke("quick-nalvo", "quick_nalvo_open_reviews", ids({"n1", "n3"}));
    EXPECT_EQ(s.entry("quick-nalvo-review-n1").cascade_slot, 1u);
    EXPECT_EQ(s.entry("quick-nalvo-review-n3").cascade_slot, 3u);

    // A completed review frees its slot at once, and its dismissal destroys it for good.
    s.ready("quick-nalvo-review-s0", true);
    ASSERT_TRUE(s.window_state("quick-nalvo-review-s0").visible);
    // Completion frees the slot at once, while the window is still open, so n0 gets slot 0.
    EXPECT_EQ(json_value(s.invoke("quick-nalvo-review-s0", "quick_nalvo_complete_review")), Json(nullptr));
    EXPECT_TRUE(s.entry("quick-nalvo-review-s0").review_completed);
    s.invoke("quick-nalvo", "quick_nalvo_open_reviews", ids({"n0"}));
    EXPECT_EQ(s.entry("quick-nalvo-review-n0").cascade_slot, 0u);
    // Hiding a completed review destroys its window but keeps the entry. Neither opening nor
    // resuming s0 brings it back or queues any window operation.
    s.invoke("quick-nalvo-review-s0", "quick_nalvo_hide");
    s.desktop().pump();
    EXPECT_FALSE(s.app().get_window("quick-nalvo-review-s0"));
    EXPECT_TRUE(s.has_entry("quick-nalvo-review-s0"));
    s.desktop().take_log();
    EXPECT_EQ(json_value(s.invoke("quick-nalvo", "quick_nalvo_open_reviews", ids({"s0"}))), Json(nullptr));
    EXPECT_EQ(json_value(s.invoke("quick-nalvo", "quick_nalvo_resume_review", {{"deliveryId", "s0"}})), Json(nullptr));
    s.desktop().pump();
    EXPECT_TRUE(s.window_ops("quick-nalvo-review-s0").empty());

    // Completing from the reader or main changes nothing.
    for (const char* caller : {"quick-nalvo", "main"})
        EXPECT_EQ(json_value(s.invoke(caller, "quick_nalvo_complete_review")), Json(nullptr));
    // Complete from a caller that is not a review window answers null and does not mark the reader
    // completed.
    EXPECT_FALSE(s.entry("quick-nalvo").review_completed);

    // Opening an open delivery again presents nothing; resuming it presents it.
    s.ready("quick-nalvo-review-s2", true);
    s.invoke("quick-nalvo-review-s2", "quick_nalvo_hide");
    s.desktop().pump();
    ASSERT_FALSE(s.window_state("quick-nalvo-review-s2").visible);
    // Opening a delivery whose window already exists leaves it hidden; only resume presents it.
    s.invoke("quick-nalvo", "quick_nalvo_open_reviews", ids({"s2"}));
    s.desktop().pump();
    EXPECT_FALSE(s.window_state("quick-nalvo-review-s2").visible);
    s.invoke("quick-nalvo", "quick_nalvo_resume_review", {{"deliveryId", "s2"}});
    s.desktop().pump();
    EXPECT_TRUE(s.window_state("quick-nalvo-review-s2").visible);

    // Resuming a delivery without a window opens it.
    s.invoke("quick-nalvo", "quick_nalvo_resume_review", {{"deliveryId", "fresh"}});
    // Resuming an unknown delivery creates its window, as open does.
    EXPECT_TRUE(s.app().get_window("quick-nalvo-review-fresh"));
}

TEST(ReviewWindows, ShowPrefersHiddenReviewWindows) {
    QuickShell s;
    s.ready("quick-nalvo", true);
    s.invoke("quick-nalvo", "quick_nalvo_open_reviews", ids({"a", "b"}));
    s.ready("quick-nalvo-review-a", true);
    s.ready("quick-nalvo-review-b", true);
    for (const char* label : {"quick-nalvo-review-a", "quick-nalvo-review-b"}) {
        s.invoke(label, "quick_nalvo_hide");
        s.desktop().pump();
    }
    s.desktop().take_log();
    // With both review windows hidden, the toggle presents each of them and leaves the reader
    // hidden.
    s.invoke("main", "quick_nalvo_toggle");
    s.desktop().pump();
    EXPECT_TRUE(s.window_state("quick-nalvo-review-a").visible);
    EXPECT_TRUE(s.window_state("quick-nalvo-review-b").visible);
    EXPECT_FALSE(s.window_state("quick-nalvo").visible);
    // With every review shown, the next show goes to the reader.
    s.invoke("main", "quick_nalvo_show");
    s.desktop().pump();
    // Once every review is shown, a show falls through to the reader.
    EXPECT_TRUE(s.window_state("quick-nalvo").visible);
}

} // namespace
