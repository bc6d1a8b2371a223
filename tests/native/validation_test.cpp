// The method table and the length of a request's compact JSON text, counted without building it.
#include <gtest/gtest.h>

#include <limits>

#include "native_bridge/validation.hpp"

namespace nalvo::native {
namespace {

using platform::Json;

TEST(NativeMethodTable, NamesMatchExactly) {
    struct Case {
        const char* method;
        bool known;
    } cases[] = {
        {"speech.start", true},
        {"speech.recordingChunk", true},
        {"qa.selected", true},
        {"notifications.openSettings", true},
        {"auth.signInWithApple", true},
        {"capture.pending", true},
        {"Speech.start", false},
        {"speech.start ", false},
        {"qa.other", false},
        {"", false},
        {"speech.", false},
        {"speech.stopp", false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_native_method(c.method), c.known) << c.method;
}

// Where the library's compact writer agrees with the rule (every value without floats), the
// count must equal its output exactly.
TEST(NativeRequestLength, MatchesCompactText) {
    const Json cases[] = {
        nullptr,
        true,
        false,
        Json::array(),
        Json::object(),
        "plain",
        "quote\" backslash\\ slash/",
        "controls \b\f\n\r\t \x01\x1f and DEL \x7f",
        "non-ASCII é ☃ 😀",
        0,
        -1,
        std::numeric_limits<std::int64_t>::min(),
        std::numeric_limits<std::uint64_t>::max(),
        Json::parse(R"({"a":[1,{"b":"c\n"},[],{}],"é":null,"":[true,false]})"),
    };
    for (const auto& value : cases) {
        EXPECT_EQ(json_length(value, kMaxRequestBytes), value.dump().size()) << value.dump();
        Json whole = {{"id", "req-1"}, {"method", "speech.start"}, {"args", value}};
        EXPECT_EQ(native_request_length("req-1", "speech.start", value), whole.dump().size()) << value.dump();
    }
}

TEST(NativeRequestLength, FloatsInShortestForm) {
    struct Case {
        double value;
        const char* text;
    } cases[] = {
        {1.0, "1.0"},
        {-2.5, "-2.5"},
        {0.0, "0.0"},
        {0.1, "0.1"},
        {123456.789, "123456.789"},
        {1e15, "1000000000000000.0"},
        {1e16, "1e16"},
        {1.5e300, "1.5e300"},
        {0.0001, "0.0001"},
        {0.00001, "0.00001"},
        {1e-6, "1e-6"},
        {2.5e-7, "2.5e-7"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(json_length(Json(c.value), kMaxRequestBytes), std::string(c.text).size()) << c.text;
}

TEST(NativeRequestLength, DeepNestingIsCountedWithoutRecursion) {
    // 200,000 nested arrays: a recursive count or writer would run out of stack here.
    Json value = Json::array();
    Json* innermost = &value;
    for (int i = 0; i < 200000; ++i) {
        innermost->push_back(Json::array());
        innermost = &(*innermost)[0];
    }
    EXPECT_EQ(json_length(value, kMaxRequestBytes), 2u * 200001);
    // Unwind the chain by hand so the test's own destruction stays shallow.
    while (!value.empty()) {
        Json inner = std::move(value[0]);
        value = std::move(inner);
    }
}

TEST(NativeRequestLength, StopsCountingPastTheLimit) {
    Json big = Json::array();
    for (int i = 0; i < 1000; ++i) big.push_back(std::string(1000, 'x'));
    EXPECT_GT(json_length(big, 5000), 5000u);
    EXPECT_LT(json_length(big, 5000), 10000u);
}

} // namespace
} // namespace nalvo::native
