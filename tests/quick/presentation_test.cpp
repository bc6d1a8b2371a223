/*
 * Drives the assembled shell through the quick reader's presentation handshake. The page reports
 * ready, and commands from the main or reader window ask for a show, toggle, hide or sign-in; the
 * test then reads back the events the page received and the window operations the shell queued.
 * Queued window work runs only on desktop().pump(), and take_log() clears the operation log so
 * each check sees just the steps since then. Presentations are numbered, and a hide from the
 * reader that names another number changes nothing.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "lib/run_events.hpp"
#include "native_bridge/native_bridge.hpp"
#include "quick/quick_fixture.hpp"
#include "quick_nalvo/quick_nalvo.hpp"

namespace {

using nalvo::testing::error_text;
using nalvo::testing::is_error;
using nalvo::testing::json_value;
using nalvo::testing::QuickShell;
using platform::Json;

// Builds a show event exactly as events() reports it for the reader: the label, then a payload
// with the clipboard text, the image and URL flags, and the running presentation number.
std::string show_payload(std::uint64_t id, const std::string& text = "", bool image = false, bool url = false) {
    return "quick-nalvo<-" +
           platform::dump_json(Json{{"hasImage", image}, {"isUrl", url}, {"presentationId", id}, {"text", text}});
}

// Present the inbox reader the way the page and the user do.
void present_reader(QuickShell& s) {
    // Readiness with a session comes first, so the toggle presents at once instead of leaving a
    // pending show. The pump runs the queued window steps before visibility is checked.
    s.ready("quick-nalvo", true);
    ASSERT_FALSE(is_error(s.invoke("main", "quick_nalvo_toggle")));
    s.desktop().pump();
    ASSERT_TRUE(s.window_state("quick-nalvo").visible);
}

TEST(Presentation, NothingIsShownBeforeThePageIsReady) {
    QuickShell s;
    // The surrounding spaces and newline are trimmed before the text reaches the show payload,
    // where it is flagged as a URL.
    ASSERT_TRUE(s.desktop().clipboard_service().write_text("  https://a.example/x \n"));
    // Before readiness the toggle answers null and only records show_pending; nothing is shown or
    // sent.
    EXPECT_EQ(json_value(s.invoke("main", "quick_nalvo_toggle")), Json(nullptr));
    s.desktop().pump();
    EXPECT_FALSE(s.window_state("quick-nalvo").visible);
    EXPECT_TRUE(s.entry("quick-nalvo").show_pending);
    EXPECT_TRUE(s.events("quick-nalvo:show").empty());

    s.desktop().take_log();
    // Readiness without a session still delivers the pending show, numbered 1.
    s.ready("quick-nalvo", false);
    EXPECT_EQ(s.events("quick-nalvo:show"),
              (std::vector<std::string>{show_payload(1, "https://a.example/x", false, true)}));
    // Placed on the monitor under the cursor before it is shown and focused.
    EXPECT_EQ(s.window_ops("quick-nalvo"),
              (std::vector<std::string>{"set_position:622,187", "unminimize", "show", "set_focus"}));
    auto state = s.window_state("quick-nalvo");
    EXPECT_TRUE(state.visible);
    EXPECT_TRUE(state.focused);
    EXPECT_FALSE(s.entry("quick-nalvo").show_pending);

    // Presenting a window that is shown and presented changes nothing.
    s.desktop().take_log();
    // Presenting an already presented, visible window directly queues no operation and sends no
    // second show event.
    nalvo::present_quick_nalvo_window(s.app(), s.app().get_window("quick-nalvo"));
    EXPECT_TRUE(s.window_ops("quick-nalvo").empty());
    EXPECT_EQ(s.events("quick-nalvo:show").size(), 1u);
}

TEST(Presentation, HideCountsOnlyForTheCurrentPresentation) {
    QuickShell s;
    present_reader(s);
    // The generation is read before the hides so the test can tell whether a hide cancelled the
    // page's pending requests.
    auto generation = nalvo::document_generation("quick-nalvo").value();

    s.desktop().take_log();
    // Presentation 7 is not the current one, and main's hide without an identifier is ignored as
    // well. Neither hides the window, sends a reset or bumps the generation.
    EXPECT_EQ(json_value(s.invoke("quick-nalvo", "quick_nalvo_hide", {{"presentationId", 7}})), Json(nullptr));
    EXPECT_EQ(json_value(s.invoke("main", "quick_nalvo_hide", Json::object())), Json(nullptr));
    s.desktop().pump();
    EXPECT_TRUE(s.window_ops("quick-nalvo").empty());
    EXPECT_TRUE(s.window_state("quick-nalvo").visible);
    EXPECT_EQ(nalvo::document_generation("quick-nalvo").value(), generation) << "a stale hide cancels nothing";

    EXPECT_EQ(json_value(s.invoke("quick-nalvo", "quick_nalvo_hide", {{"presentationId", 1}})), Json(nullptr));
    s.desktop().pump();
    // A counted hide hides the window, turns cursor events back on and restores the 676 × 700
    // size. It then sends reset, bumps the generation and clears presented.
    EXPECT_EQ(s.window_ops("quick-nalvo"),
              (std::vector<std::string>{"hide", "set_ignore_cursor_events:false", "set_size:676,700"}));
    EXPECT_EQ(s.events("quick-nalvo:reset"), (std::vector<std::string>{"quick-nalvo<-null"}));
    EXPECT_GT(nalvo::document_generation("quick-nalvo").value(), generation) << "interactive requests are cancelled";
    EXPECT_FALSE(s.entry("quick-nalvo").presented);

    // The next presentation counts on, also across a page load; a hide without identifier always counts.
    s.desktop().load_page("quick-nalvo");
    // The presentation count survives the page load, so the next show is number 2.
    s.desktop().pump();
    s.ready("quick-nalvo", true);
    s.invoke("main", "quick_nalvo_show");
    s.desktop().pump();
    EXPECT_EQ(s.events("quick-nalvo:show").back(), show_payload(2));
    // A null presentationId from the reader counts like an absent one, so this hide goes through
    // and sends the second reset.
    s.invoke("quick-nalvo", "quick_nalvo_hide", {{"presentationId", nullptr}});
    s.desktop().pump();
    EXPECT_FALSE(s.window_state("quick-nalvo").visible);
    EXPECT_EQ(s.events("quick-nalvo:reset").size(), 2u);
}

TEST(Presentation, ShortcutToggleOnAShownReader) {
    QuickShell s;
    present_reader(s);

    // Focused: only asks the page to dismiss itself.
    s.desktop().take_log();
    // With the reader visible and focused, a toggle only sends dismiss and queues no window
    // operation.
    s.invoke("main", "quick_nalvo_toggle");
    s.desktop().pump();
    EXPECT_EQ(s.events("quick-nalvo:dismiss"), (std::vector<std::string>{"quick-nalvo<-null"}));
    EXPECT_TRUE(s.window_ops("quick-nalvo").empty());
    EXPECT_TRUE(s.window_state("quick-nalvo").visible);

    // Not focused (a failed focus query counts so): raised without a new presentation.
    s.desktop().fail_operation("window:quick-nalvo:is_focused", "no focus");
    s.invoke("main", "quick_nalvo_toggle");
    s.desktop().pump();
    EXPECT_EQ(s.window_ops("quick-nalvo"), (std::vector<std::string>{"unminimize", "set_focus"}));
    EXPECT_EQ(s.events("quick-nalvo:show").size(), 1u);
    EXPECT_EQ(s.events("quick-nalvo:dismiss").size(), 1u);

    // Shown but not presented (its page reloaded): presented again, keeping its position.
    s.desktop().clear_failures();
    s.desktop().load_page("quick-nalvo");
    s.desktop().pump();
    s.ready("quick-nalvo", true);
    s.desktop().take_log();
    // After the reload the entry is no longer presented, so the toggle presents again as number 2.
    // It skips set_position, so the window keeps where it was.
    s.invoke("main", "quick_nalvo_toggle");
    s.desktop().pump();
    EXPECT_EQ(s.window_ops("quick-nalvo"), (std::vector<std::string>{"unminimize", "show", "set_focus"}));
    EXPECT_EQ(s.events("quick-nalvo:show").back(), show_payload(2));
}

TEST(Presentation, WindowFailuresAreDroppedAndTheStepsGoOn) {
    QuickShell s;
    // Every window step but set_focus is made to fail, and reading clipboard text fails while an
    // image is present.
    for (const char* op : {"unminimize", "show", "set_position"})
        s.desktop().fail_operation(std::string("window:quick-nalvo:") + op, "refused");
    ASSERT_TRUE(s.desktop().clipboard_service().write_text("ignored"));
    s.desktop().clipboard_service().set_image(platform::RgbaImage{1, 1, {0, 0, 0, 0}});
    s.desktop().fail_operation("clipboard:read_text", "busy");
    s.ready("quick-nalvo", true);
    s.desktop().take_log();
    s.invoke("main", "quick_nalvo_toggle");
    s.desktop().pump();
    // Each failed step is logged with ":failed" and the sequence still reaches set_focus. The
    // unreadable text becomes an empty string while hasImage stays true, and the entry still
    // counts as presented.
    EXPECT_EQ(s.window_ops("quick-nalvo"), (std::vector<std::string>{"set_position:622,187:failed", "unminimize:failed",
                                                                     "show:failed", "set_focus"}));
    EXPECT_EQ(s.events("quick-nalvo:show"), (std::vector<std::string>{show_payload(1, "", true)}));
    EXPECT_TRUE(s.entry("quick-nalvo").presented);
}

TEST(Presentation, SessionAndReviewHandOff) {
    // A native-inbox capture before the page is ready waits for readiness.
    {
        QuickShell s;
        s.desktop().take_log();
        // Starting a native-inbox capture hides main and sets kNativeInboxStarted. With no ready
        // page, the review waits as review_pending.
        nalvo::start_native_inbox_capture(s.app());
        s.desktop().pump();
        EXPECT_EQ(s.window_ops("main"), (std::vector<std::string>{"hide"}));
        EXPECT_TRUE(nalvo::startup_flags().load() & nalvo::kNativeInboxStarted);
        EXPECT_TRUE(s.entry("quick-nalvo").review_pending);
        EXPECT_TRUE(s.events("quick-nalvo:review").empty());
        // The review event carries a null payload. The reader stays hidden and the entry records
        // the review as delivered.
        s.ready("quick-nalvo", true, std::nullopt);  // hasDraft absent counts as false
        EXPECT_EQ(s.events("quick-nalvo:review"), (std::vector<std::string>{"quick-nalvo<-null"}));
        EXPECT_TRUE(s.entry("quick-nalvo").review_delivered);
        EXPECT_FALSE(s.window_state("quick-nalvo").visible);
        // Once ready, a capture hands the review over at once.
        nalvo::start_native_inbox_capture(s.app());
        EXPECT_EQ(s.events("quick-nalvo:review").size(), 2u);
    }
    // Without a session the reader is presented instead, and hidden when the session arrives.
    {
        QuickShell s;
        nalvo::start_native_inbox_capture(s.app());
        // Readiness without a session shows the reader here and marks the review as awaiting a
        // session, sending no review yet.
        s.ready("quick-nalvo", false, true);
        EXPECT_TRUE(s.window_state("quick-nalvo").visible);
        EXPECT_TRUE(s.entry("quick-nalvo").review_awaiting_session);
        EXPECT_TRUE(s.events("quick-nalvo:review").empty());

        // When a later readiness brings the session, the reader is hidden with a reset and
        // automatic presentation is suppressed.
        s.ready("quick-nalvo", true, true);
        EXPECT_FALSE(s.window_state("quick-nalvo").visible);
        EXPECT_TRUE(s.entry("quick-nalvo").auto_present_suppressed);
        EXPECT_EQ(s.events("quick-nalvo:reset").size(), 1u);

        // Readiness no longer presents by itself ...
        s.desktop().load_page("quick-nalvo");
        s.desktop().pump();
        s.ready("quick-nalvo", true, true);
        EXPECT_FALSE(s.window_state("quick-nalvo").visible);
        // ... until the user opens the hidden reader.
        s.invoke("main", "quick_nalvo_show");
        s.desktop().pump();
        EXPECT_TRUE(s.window_state("quick-nalvo").visible);
        EXPECT_FALSE(s.entry("quick-nalvo").auto_present_suppressed);
        EXPECT_EQ(s.events("quick-nalvo:show").size(), 2u);
    }
    // A first readiness with a draft and a session presents the reader; a later one does not.
    {
        QuickShell s;
        s.ready("quick-nalvo", true, true);
        EXPECT_TRUE(s.window_state("quick-nalvo").visible);
        s.invoke("quick-nalvo", "quick_nalvo_hide");
        s.desktop().pump();
        // A null hasDraft is accepted like an absent one, and the command answers null.
        auto answer = s.invoke("quick-nalvo", "quick_nalvo_ready", {{"hasSession", true}, {"hasDraft", nullptr}});
        EXPECT_EQ(json_value(answer), Json(nullptr));
        // After the first readiness has presented the reader, the same draft and session no longer
        // present it.
        s.ready("quick-nalvo", true, true);
        EXPECT_FALSE(s.window_state("quick-nalvo").visible);
    }
}

TEST(Presentation, CommandArgumentsAndCallers) {
    QuickShell s;
    // hasSession is required, and the error names the missing key.
    auto missing = s.invoke("quick-nalvo", "quick_nalvo_ready", {{"hasDraft", true}});
    EXPECT_NE(error_text(missing).find("missing required key hasSession"), std::string::npos) << error_text(missing);
    // presentationId must be a non-negative integer: a negative number, a fraction and a numeric
    // string are each rejected.
    for (Json bad : {Json(-1), Json(1.5), Json("1")})
        EXPECT_TRUE(is_error(s.invoke("quick-nalvo", "quick_nalvo_hide", {{"presentationId", bad}}))) << bad.dump();
    EXPECT_TRUE(is_error(s.invoke("quick-nalvo", "quick_nalvo_ready", {{"hasSession", "yes"}})));
    // A command from an unknown window label fails.
    EXPECT_TRUE(is_error(s.invoke("no-such-window", "quick_nalvo_hide")));

    // The main window's readiness changes nothing.
    s.ready("main", true, true);
    // Readiness reported by main creates no entry for it.
    EXPECT_FALSE(s.has_entry("main"));

    // Sign-in from the reader dismisses it and brings up the main window; from main it does nothing.
    present_reader(s);
    s.desktop().take_log();
    // Sign-in from main answers null and queues nothing for main. From the reader it hides the
    // reader and shows main.
    EXPECT_EQ(json_value(s.invoke("main", "quick_nalvo_sign_in")), Json(nullptr));
    s.desktop().pump();
    EXPECT_TRUE(s.window_ops("main").empty());
    EXPECT_EQ(json_value(s.invoke("quick-nalvo", "quick_nalvo_sign_in")), Json(nullptr));
    s.desktop().pump();
    EXPECT_FALSE(s.window_state("quick-nalvo").visible);
    EXPECT_TRUE(s.window_state("main").visible);
}

TEST(Presentation, NativeInboxFromTheCommandLineAndASecondLaunch) {
    {
        // With --native-inbox on the command line the capture starts at launch: the review is
        // pending and main stays hidden.
        QuickShell s({"nalvo", "--native-inbox"});
        EXPECT_TRUE(s.entry("quick-nalvo").review_pending);
        EXPECT_FALSE(s.window_state("main").visible);
    }
    {
        QuickShell s;
        // A second launch carrying --native-inbox after other arguments sends nalvo-native:capture
        // to main and to the reader, and leaves a review pending.
        nalvo::handle_second_instance(s.app(), {"other", "x", "--native-inbox"}, "/");
        s.desktop().pump();
        EXPECT_TRUE(s.entry("quick-nalvo").review_pending);
        EXPECT_EQ(s.events("nalvo-native:capture"), (std::vector<std::string>{"main<-null", "quick-nalvo<-null"}));
    }
}

} // namespace
