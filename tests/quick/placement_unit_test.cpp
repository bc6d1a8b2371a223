/*
 * Checks the placement arithmetic of the quick window against fixed numbers. It covers where the
 * reader or a review window lands on a work area, how logical lengths become physical pixels,
 * which monitor holds the cursor, and how a dragged window is pulled back inside its work area.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "quick_nalvo/quick_nalvo.hpp"

namespace {

using nalvo::WorkArea;
using platform::PhysicalPosition;

// At scale 1.0 the reader sits at 622 = (1920 − 676) / 2 across and 187 down. A review at slot n
// adds 28 × (n + 1) to both, so slot 1 gives 678,243. Slot 5 gives 790 across, while its 355 down
// is clamped to 340 = 1040 − 700. An absent slot places a review like slot 0. Offsets start from
// the area's origin: −1920 + 622 = −1298 and −200 + 187 = −13.
TEST(QuickWindowPosition, WorkedValues) {
    struct Case {
        bool review;
        std::optional<std::uint64_t> slot;
        WorkArea area;
        double scale;
        PhysicalPosition expected;
    } cases[] = {
        {false, std::nullopt, {0, 0, 1920, 1040}, 1.0, {622, 187}},
        {false, 0, {0, 0, 1920, 1040}, 1.0, {622, 187}},  // the inbox reader has no cascade
        {true, 0, {0, 0, 1920, 1040}, 1.0, {650, 215}},
        {true, 1, {0, 0, 1920, 1040}, 1.0, {678, 243}},
        {true, 5, {0, 0, 1920, 1040}, 1.0, {790, 340}},
        {true, 7, {0, 0, 1920, 1040}, 1.0, {846, 340}},
        {true, 8, {0, 0, 1920, 1040}, 1.0, {650, 215}},   // the cascade repeats every 8 slots
        {true, std::nullopt, {0, 0, 1920, 1040}, 1.0, {650, 215}},
        {false, std::nullopt, {1920, 0, 2560, 1400}, 1.25, {2777, 252}},
        {true, 0, {1920, 0, 2560, 1400}, 1.25, {2805, 280}},
        // Narrower and lower than the window: the reader is centred, a review is clamped.
        {false, std::nullopt, {0, 0, 600, 500}, 1.0, {-38, 0}},
        {true, 3, {0, 0, 600, 500}, 1.0, {0, 0}},
        {false, std::nullopt, {-1920, -200, 1920, 1040}, 1.0, {-1298, -13}},
    };
    for (const auto& c : cases) {
        // The sizes are the logical 676 × 700 turned into pixels for the case's scale. At 1.25
        // they are 845 × 875, so the reader's x is 1920 + (2560 − 845) / 2 = 2777.5, which lands
        // on 2777.
        auto w = nalvo::physical_length(676, c.scale);
        auto h = nalvo::physical_length(700, c.scale);
        auto got = nalvo::quick_window_position_for(c.review, c.slot, c.area, w, h);
        EXPECT_EQ(got, c.expected) << "review " << c.review << " slot " << c.slot.value_or(99) << " area x " << c.area.x
                                   << " scale " << c.scale << " got " << got.x << "," << got.y;
    }
}

// Halves round away from zero, so 2.5 becomes 3 and 0.5 becomes 1. Negatives and NaN become 0, and
// anything past the 32-bit range, infinity included, becomes 4294967295.
TEST(QuickWindowPosition, PhysicalLengthRoundsHalvesAwayAndClamps) {
    struct Case {
        double logical, scale;
        std::uint32_t expected;
    } cases[] = {
        {676, 1.25, 845},
        {700, 1.25, 875},
        {2.5, 1.0, 3},
        {0.5, 1.0, 1},
        {0.4, 1.0, 0},
        {-10, 1.0, 0},
        {1e12, 1.0, 4294967295u},
        {std::numeric_limits<double>::quiet_NaN(), 1.0, 0},
        {std::numeric_limits<double>::infinity(), 1.0, 4294967295u},
    };
    for (const auto& c : cases) EXPECT_EQ(nalvo::physical_length(c.logical, c.scale), c.expected) << c.logical;
}

// Each monitor covers [x, x + width) by [y, y + height) of its full bounds, not of its work area.
// So 1079.9 down is still on the left monitor, whose work area ends at 1040, while 1080 down and
// 4480 = 1920 + 2560 across fall outside both monitors.
TEST(QuickWindowPosition, MonitorUnderTheCursorIncludesLeftAndTopEdgesOnly) {
    std::vector<platform::Monitor> monitors = {
        {"left", {0, 0}, {1920, 1080}, {0, 0}, {1920, 1040}, 1.0},
        {"right", {1920, 0}, {2560, 1440}, {1920, 0}, {2560, 1400}, 1.25},
    };
    struct Case {
        double x, y;
        const char* expected;  // nullptr: none
    } cases[] = {
        {0, 0, "left"},      {1919.5, 1079.9, "left"}, {1920, 0, "right"}, {4479.9, 1439, "right"},
        {4480, 10, nullptr}, {10, 1080, nullptr},      {-1, 10, nullptr},  {2000, 1439.5, "right"},
    };
    for (const auto& c : cases) {
        auto found = nalvo::monitor_at(monitors, c.x, c.y);
        if (!c.expected) EXPECT_FALSE(found) << c.x << "," << c.y;
        else {
            ASSERT_TRUE(found) << c.x << "," << c.y;
            EXPECT_EQ(found->name, c.expected);
        }
    }
}

TEST(QuickWindowPosition, DraggedWindowIsPulledBackInsideTheWorkArea) {
    WorkArea area{0, 0, 1920, 1040};
    EXPECT_EQ(nalvo::clamp_into_work_area({100, 50}, area, 676, 420), (PhysicalPosition{100, 50}));
    // 1244 = 1920 − 676 and 620 = 1040 − 420 are the last positions that keep the whole window
    // inside.
    EXPECT_EQ(nalvo::clamp_into_work_area({1800, 900}, area, 676, 420), (PhysicalPosition{1244, 620}));
    EXPECT_EQ(nalvo::clamp_into_work_area({-50, -50}, area, 676, 420), (PhysicalPosition{0, 0}));
    // A window larger than the area is pinned to the area's origin rather than to its far edge.
    EXPECT_EQ(nalvo::clamp_into_work_area({300, 300}, area, 2000, 2000), (PhysicalPosition{0, 0}));
}

} // namespace
