// Windows whose page process ends: the page is loaded again as at its first load, the
// handshake starts over, the window keeps its state, and a page that keeps ending gets the
// stopped page instead of a fourth reload within the minute.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>

#include "quick/quick_fixture.hpp"
#include "quick_nalvo/page_recovery.hpp"
#include "quick_nalvo/quick_nalvo.hpp"

namespace {

using nalvo::testing::QuickShell;
using platform::Json;
using platform::PageEndReason;
using namespace std::chrono_literals;

// The shell with a reload clock that the test steps.
class RecoveringShell : public QuickShell {
public:
    RecoveringShell() {
        auto recovery = std::make_shared<nalvo::PageRecovery>();
        recovery->clock = [this] { return start_ + elapsed_; };
        app().manage(recovery);
        desktop().take_log();
    }
    void advance(std::chrono::seconds by) { elapsed_ += by; }

    // Ends the window's page process and lets the shell act on it; answers what it did, with
    // its log line.
    struct Outcome {
        std::vector<std::string> ops;
        std::string stderr_text;
    };
    Outcome end_page(const std::string& label, PageEndReason reason = PageEndReason::crashed) {
        desktop().take_log();
        ::testing::internal::CaptureStderr();
        desktop().end_page_process(label, reason);
        desktop().pump();
        auto text = ::testing::internal::GetCapturedStderr();
        return {window_ops(label), text};
    }
    std::size_t page_loads(const std::string& label) {
        auto log = desktop().log();
        return std::count(log.begin(), log.end(), "page-load:" + label + ":started");
    }

private:
    std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
    std::chrono::steady_clock::duration elapsed_{};
};

TEST(PageRecovery, AnEndedPageIsLoadedAgainWhateverTheEnginesReason) {
    struct Case {
        PageEndReason reason;
        const char* text;
    };
    for (const auto& c :
         {Case{PageEndReason::crashed, "crashed"}, Case{PageEndReason::exceeded_memory, "exceeded memory"},
          Case{PageEndReason::terminated, "terminated"}}) {
        SCOPED_TRACE(c.text);
        RecoveringShell s;
        ASSERT_TRUE(s.app().get_window("main")->set_position({40, 50}));
        ASSERT_TRUE(s.app().get_window("main")->set_size({900, 600}));
        auto before = s.window_state("main");
        auto outcome = s.end_page("main", c.reason);
        EXPECT_EQ(outcome.ops, std::vector<std::string>{"reload"});
        EXPECT_EQ(s.page_loads("main"), 1u);
        EXPECT_EQ(outcome.stderr_text,
                  std::string("[nalvo3-desktop] the page of window main ended (") + c.text + "): loading it again\n");
        // Hidden, placed and sized as it was.
        auto after = s.window_state("main");
        EXPECT_EQ(after.visible, before.visible);
        EXPECT_EQ(after.position, before.position);
        EXPECT_EQ(after.size, before.size);
        EXPECT_FALSE(after.stopped_page);
    }
}

TEST(PageRecovery, NoPresentationCountsOnThePageThatWentUntilTheNewOneIsReady) {
    RecoveringShell s;
    s.ready("quick-nalvo", true);
    nalvo::toggle_quick_nalvo(s.app());
    s.desktop().pump();
    ASSERT_TRUE(s.entry("quick-nalvo").presented);
    ASSERT_EQ(s.events("quick-nalvo:show").size(), 1u);

    // The reload fails, so only the ending itself can have reset the handshake.
    s.desktop().fail_operation("window:quick-nalvo:reload", "the engine refused");
    auto outcome = s.end_page("quick-nalvo");
    EXPECT_NE(outcome.stderr_text.find("could not load the page of window quick-nalvo again: the engine refused"),
              std::string::npos)
        << outcome.stderr_text;
    auto entry = s.entry("quick-nalvo");
    EXPECT_FALSE(entry.ready);
    EXPECT_FALSE(entry.presented);
    EXPECT_TRUE(s.window_state("quick-nalvo").visible) << "the window keeps being shown";

    // The shortcut now waits for the new page instead of believing the old one is there.
    nalvo::toggle_quick_nalvo(s.app());
    s.desktop().pump();
    EXPECT_EQ(s.events("quick-nalvo:show").size(), 1u);
    EXPECT_TRUE(s.entry("quick-nalvo").show_pending);
    s.desktop().clear_failures();
    s.desktop().load_page("quick-nalvo");
    s.desktop().pump();
    s.ready("quick-nalvo", true);
    auto shows = s.events("quick-nalvo:show");
    ASSERT_EQ(shows.size(), 2u);
    EXPECT_NE(shows.back().find("\"presentationId\":2"), std::string::npos) << shows.back();
}

TEST(PageRecovery, AReviewHandedToTheEndedPageIsHandedToTheNewOne) {
    RecoveringShell s;
    nalvo::start_native_inbox_capture(s.app());
    s.ready("quick-nalvo", true);
    ASSERT_EQ(s.events("quick-nalvo:review").size(), 1u);
    s.end_page("quick-nalvo");
    s.ready("quick-nalvo", true);
    EXPECT_EQ(s.events("quick-nalvo:review").size(), 2u);
}

TEST(PageRecovery, AtMostThreeReloadsAMinutePerWindowThenTheStoppedPage) {
    RecoveringShell s;
    // What each ending of the main window's page leads to, on the test's clock.
    struct Step {
        std::chrono::seconds advance;
        std::vector<std::string> ops;
        const char* outcome;
    };
    const std::vector<std::string> reload = {"reload"}, stopped = {"show_stopped_page"}, none = {};
    const Step steps[] = {
        {0s, reload, "loading it again"},
        {10s, reload, "loading it again"},
        {40s, reload, "loading it again"},
        // The fourth within 60 s of the first.
        {9s, stopped, "it was loaded again too often within a minute; showing that the app stopped responding"},
        // The stopped page's own process ending changes nothing, however late.
        {120s, none, "left as it is"},
    };
    int index = 0;
    for (const auto& step : steps) {
        SCOPED_TRACE("ending " + std::to_string(++index));
        s.advance(step.advance);
        auto outcome = s.end_page("main");
        EXPECT_EQ(outcome.ops, step.ops);
        EXPECT_EQ(outcome.stderr_text,
                  std::string("[nalvo3-desktop] the page of window main ended (crashed): ") + step.outcome + "\n");
    }
    auto page = s.window_state("main").stopped_page;
    ASSERT_TRUE(page);
    EXPECT_EQ(page->title, "Nalvo stopped responding");
    EXPECT_EQ(page->message, "The app in this window stopped responding and was closed.");
    EXPECT_EQ(page->button, "Reload");
    EXPECT_EQ(s.page_loads("main"), 0u) << "the stopped page is no page load of the app";

    // Another window has a limit of its own.
    EXPECT_EQ(s.end_page("quick-nalvo").ops, reload);

    // The button loads the app's page; its next ending is counted on the minute that passed.
    s.desktop().take_log();
    s.desktop().press_stopped_page_button("main");
    s.desktop().pump();
    EXPECT_EQ(s.page_loads("main"), 1u);
    EXPECT_FALSE(s.window_state("main").stopped_page);
    EXPECT_EQ(s.end_page("main").ops, reload);
}

TEST(PageRecovery, TheFourthEndingWithinTheMinuteAfterTheButtonShowsTheStoppedPageAgain) {
    RecoveringShell s;
    for (int i = 0; i < 4; ++i) s.end_page("main");
    ASSERT_TRUE(s.window_state("main").stopped_page);
    s.desktop().press_stopped_page_button("main");
    s.desktop().pump();
    // The user's own reload is not counted, nor does it forget the three of this minute.
    EXPECT_EQ(s.end_page("main").ops, std::vector<std::string>{"show_stopped_page"});
}

TEST(PageRecovery, AStoppedQuickWindowIsLoadedAgainWhenTheUserAsksForIt) {
    RecoveringShell s;
    s.ready("quick-nalvo", true);
    for (int i = 0; i < 4; ++i) s.end_page("quick-nalvo");
    ASSERT_TRUE(s.window_state("quick-nalvo").stopped_page);
    ASSERT_FALSE(s.window_state("quick-nalvo").visible);

    // The stopped page never reports ready; asking for the window loads the app's page, which
    // then presents it.
    s.desktop().take_log();
    nalvo::toggle_quick_nalvo(s.app());
    s.desktop().pump();
    EXPECT_EQ(s.window_ops("quick-nalvo"), std::vector<std::string>{"reload"});
    EXPECT_FALSE(s.window_state("quick-nalvo").stopped_page);
    EXPECT_FALSE(s.window_state("quick-nalvo").visible);
    s.ready("quick-nalvo", true);
    EXPECT_TRUE(s.window_state("quick-nalvo").visible);
    EXPECT_EQ(s.events("quick-nalvo:show").size(), 1u);
}

TEST(PageRecovery, WithoutItsCountOrItsStoppedPageTheWindowIsNotLoadedAgain) {
    RecoveringShell s;
    for (int i = 0; i < 3; ++i) s.end_page("main");
    s.desktop().fail_operation("window:main:show_stopped_page", "no view");
    auto outcome = s.end_page("main");
    EXPECT_NE(outcome.stderr_text.find("could not show the stopped page in window main: no view"), std::string::npos)
        << outcome.stderr_text;
    EXPECT_EQ(s.end_page("main").ops, std::vector<std::string>{});

    // A count that cannot be read could let a page spin: the window is left as it is.
    s.app().state<nalvo::PageRecovery>()->windows.poison_for_test();
    outcome = s.end_page("quick-nalvo");
    EXPECT_EQ(outcome.ops, std::vector<std::string>{});
    EXPECT_EQ(outcome.stderr_text, "[nalvo3-desktop] the page of window quick-nalvo ended (crashed): left as it is\n");
    EXPECT_FALSE(s.entry("quick-nalvo").ready) << "what the page had is released all the same";
}

TEST(PageRecovery, ADestroyedWindowTakesItsCountWithIt) {
    RecoveringShell s;
    auto open = [&] {
        return s.invoke("quick-nalvo", "quick_nalvo_open_reviews", {{"deliveryIds", Json::array({"r1"})}});
    };
    const std::string label = "quick-nalvo-review-r1";
    ASSERT_EQ(nalvo::testing::json_value(open()), Json(nullptr));
    for (int i = 0; i < 4; ++i) s.end_page(label);
    ASSERT_TRUE(s.window_state(label).stopped_page);
    ASSERT_TRUE(s.app().get_window(label)->destroy());
    s.desktop().pump();
    ASSERT_EQ(nalvo::testing::json_value(open()), Json(nullptr));
    EXPECT_EQ(s.end_page(label).ops, std::vector<std::string>{"reload"});
}

} // namespace
