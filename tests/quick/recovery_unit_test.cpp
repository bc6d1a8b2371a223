#include <gtest/gtest.h>

#include <chrono>

#include "quick_nalvo/page_recovery.hpp"

namespace {

using namespace std::chrono_literals;

TEST(ReloadLimit, ThreeWithinAnyMinuteAndARefusalIsNotCounted) {
    struct Take {
        std::chrono::milliseconds at;
        bool allowed;
    };
    const Take takes[] = {
        {0ms, true},  {10s, true}, {20s, true}, {59999ms, false},  // the fourth within a minute of the first
        {60s, true},       // the first is a minute old
        {65s, false},      // 10 s, 20 s and 60 s are within the minute; 59.999 s was never counted
        {70s, true},
    };
    nalvo::ReloadLimit limit;
    auto start = std::chrono::steady_clock::time_point{} + 1h;
    for (const auto& take : takes) EXPECT_EQ(limit.take(start + take.at), take.allowed) << take.at.count() << " ms";
}

} // namespace
