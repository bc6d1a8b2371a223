/*
 * Checks where and how large the quick-nalvo window is placed, by reading the window operations
 * the fake desktop logs after pump(). On the default 1920-wide monitor, x = (1920 - 676) / 2 =
 * 622, and y = 18 % of the 1040 work height, which is 187. take_log() clears the log before each
 * step so only that step's operations are compared.
 */
#include <gtest/gtest.h>

#include <limits>

#include "quick/quick_fixture.hpp"

namespace {

using nalvo::testing::error_text;
using nalvo::testing::json_value;
using nalvo::testing::QuickShell;
using platform::Json;

// kRight starts at kLeft's width and is scaled 1.25, so the 676-wide window takes 845 physical
// pixels there. That gives x = 1920 + (2560 - 845) / 2, truncated to 2777, and y = 18 % of 1400 =
// 252.
const platform::Monitor kLeft{"left", {0, 0}, {1920, 1080}, {0, 0}, {1920, 1040}, 1.0};
const platform::Monitor kRight{"right", {1920, 0}, {2560, 1440}, {1920, 0}, {2560, 1400}, 1.25};

// Heights below 160 are raised to 160, and heights above the 1040 work height are capped, which
// moves the top to 0. grow stretches the window to the work area's bottom from its current top
// (1040 - 187 = 853). Fractional heights pass through, and an infinite height changes nothing.
// Non-quick windows are ignored without an entry, and a missing height is an argument error.
TEST(Placement, ResizeToContent) {
    struct Case {
        Json args;
        std::vector<std::string> ops;
    } cases[] = {
        {{{"height", 420}}, {"set_size:676,420", "set_position:622,187"}},
        {{{"height", 420}, {"grow", true}}, {"set_size:676,853", "set_position:622,187"}},
        {{{"height", 420}, {"grow", nullptr}}, {"set_size:676,420", "set_position:622,187"}},
        {{{"height", 100}}, {"set_size:676,160", "set_position:622,187"}},
        {{{"height", 5000}}, {"set_size:676,1040", "set_position:622,0"}},
        {{{"height", 420.5}}, {"set_size:676,420.5", "set_position:622,187"}},
        {{{"height", std::numeric_limits<double>::infinity()}}, {}},
    };
    QuickShell s;
    for (const auto& c : cases) {
        s.desktop().take_log();
        EXPECT_EQ(json_value(s.invoke("quick-nalvo", "quick_nalvo_resize_to_content", c.args)), Json(nullptr));
        s.desktop().pump();
        EXPECT_EQ(s.window_ops("quick-nalvo"), c.ops) << c.args.dump();
    }
    s.desktop().take_log();
    EXPECT_EQ(json_value(s.invoke("main", "quick_nalvo_resize_to_content", {{"height", 420}})), Json(nullptr));
    s.desktop().pump();
    EXPECT_TRUE(s.window_ops("main").empty());
    EXPECT_FALSE(s.has_entry("main"));
    EXPECT_NE(error_text(s.invoke("quick-nalvo", "quick_nalvo_resize_to_content", Json::object())).find("height"),
              std::string::npos);

    // No monitor at all: nothing changes, the command still answers null.
    s.desktop().set_monitors({}, std::nullopt);
    s.desktop().take_log();
    EXPECT_EQ(json_value(s.invoke("quick-nalvo", "quick_nalvo_resize_to_content", {{"height", 420}})), Json(nullptr));
    EXPECT_TRUE(s.window_ops("quick-nalvo").empty());
}

// Only a successful start_dragging marks the window as moved. A moved window keeps its position
// but is pulled inside the work area (1920 - 676 = 1244, 1040 - 420 = 620), and grow from y 100
// gives 940.
TEST(Placement, DraggedWindowKeepsItsPlaceUntilPresentedAgain) {
    QuickShell s;
    s.ready("quick-nalvo", true);
    s.invoke("main", "quick_nalvo_show");
    s.desktop().pump();
    auto reader = s.app().get_window("quick-nalvo");

    s.desktop().fail_operation("window:quick-nalvo:start_dragging", "no mouse button is pressed");
    EXPECT_EQ(error_text(s.invoke("quick-nalvo", "quick_nalvo_start_dragging")), "no mouse button is pressed");
    EXPECT_FALSE(s.entry("quick-nalvo").user_moved);
    s.desktop().clear_failures();
    EXPECT_EQ(error_text(s.invoke("main", "quick_nalvo_start_dragging")),
              "Only Quick Nalvo windows can be dragged here");
    EXPECT_EQ(json_value(s.invoke("quick-nalvo", "quick_nalvo_start_dragging")), Json(nullptr));
    EXPECT_TRUE(s.entry("quick-nalvo").user_moved);

    // The user put it near the bottom right corner.
    ASSERT_TRUE(reader->set_position({1500, 900}));
    s.desktop().take_log();
    s.invoke("quick-nalvo", "quick_nalvo_resize_to_content", {{"height", 420}});
    EXPECT_EQ(s.window_ops("quick-nalvo"), (std::vector<std::string>{"set_size:676,420", "set_position:1244,620"}));
    ASSERT_TRUE(reader->set_position({300, 100}));
    s.desktop().take_log();
    s.invoke("quick-nalvo", "quick_nalvo_resize_to_content", {{"height", 420}, {"grow", true}});
    EXPECT_EQ(s.window_ops("quick-nalvo"), (std::vector<std::string>{"set_size:676,940", "set_position:300,100"}));

    // A failed position query counts as not moved.
    s.desktop().fail_operation("window:quick-nalvo:outer_position", "gone");
    s.desktop().take_log();
    s.invoke("quick-nalvo", "quick_nalvo_resize_to_content", {{"height", 420}});
    EXPECT_EQ(s.window_ops("quick-nalvo"), (std::vector<std::string>{"set_size:676,420", "set_position:622,187"}));
    s.desktop().clear_failures();

    // Hiding and showing again clears user_moved and recentres the window at 622,187.
    s.invoke("quick-nalvo", "quick_nalvo_hide");
    s.invoke("main", "quick_nalvo_show");
    s.desktop().pump();
    EXPECT_FALSE(s.entry("quick-nalvo").user_moved);
    EXPECT_EQ(reader->outer_position().value(), (platform::PhysicalPosition{622, 187}));
}

// The cursor picks the monitor, with left and top edges inclusive: 1920,0 is on the right monitor
// and 1919,1079 on the left. With no monitors nothing is positioned, but the window is still
// shown.
TEST(Placement, MonitorUnderTheCursorOrThePrimaryOne) {
    struct Case {
        std::vector<platform::Monitor> monitors;
        std::optional<platform::PhysicalPosition> cursor;
        std::vector<std::string> ops;
    } cases[] = {
        {{kLeft, kRight}, platform::PhysicalPosition{2000, 300}, {"set_position:2777,252"}},
        {{kLeft, kRight}, platform::PhysicalPosition{1920, 0}, {"set_position:2777,252"}},
        {{kLeft, kRight}, platform::PhysicalPosition{1919, 1079}, {"set_position:622,187"}},
        // Outside every monitor, or no cursor: the primary (first) monitor.
        {{kRight, kLeft}, platform::PhysicalPosition{-5, -5}, {"set_position:2777,252"}},
        {{kLeft, kRight}, std::nullopt, {"set_position:622,187"}},
        {{}, platform::PhysicalPosition{10, 10}, {}},
        // Too low for the top at 18 % (144): the window's height, 700, keeps its bottom inside.
        {{{"low", {0, 0}, {1920, 800}, {0, 0}, {1920, 800}, 1.0}},
         platform::PhysicalPosition{10, 10},
         {"set_position:622,100"}},
    };
    for (const auto& c : cases) {
        QuickShell s;
        s.desktop().set_monitors(c.monitors, c.cursor);
        s.ready("quick-nalvo", true);
        s.desktop().take_log();
        s.invoke("main", "quick_nalvo_show");
        s.desktop().pump();
        auto ops = s.window_ops("quick-nalvo");
        std::erase_if(ops, [](const std::string& op) { return !op.starts_with("set_position"); });
        EXPECT_EQ(ops, c.ops) << (c.cursor ? c.cursor->x : -1);
        EXPECT_TRUE(s.window_state("quick-nalvo").visible);
    }
}

// The overlay takes the current monitor's full physical bounds at 0,0, not its work area, and
// ignores cursor events. If the monitor query fails, only the cursor setting is applied, and main
// gets no operations.
TEST(Placement, CaptureOverlayCoversTheWholeMonitor) {
    QuickShell s;
    s.desktop().take_log();
    EXPECT_EQ(json_value(s.invoke("quick-nalvo", "quick_nalvo_nalvo_start")), Json(nullptr));
    EXPECT_EQ(s.window_ops("quick-nalvo"), (std::vector<std::string>{"set_position:0,0", "set_physical_size:1920,1080",
                                                                     "set_ignore_cursor_events:true"}));
    s.desktop().fail_operation("window:quick-nalvo:current_monitor", "unknown");
    s.desktop().take_log();
    s.invoke("quick-nalvo", "quick_nalvo_nalvo_start");
    EXPECT_EQ(s.window_ops("quick-nalvo"), (std::vector<std::string>{"set_ignore_cursor_events:true"}));
    s.desktop().take_log();
    EXPECT_EQ(json_value(s.invoke("main", "quick_nalvo_nalvo_start")), Json(nullptr));
    EXPECT_TRUE(s.window_ops("main").empty());
}

} // namespace
