/*
 * Checks how the quick_nalvo_clip command parses its arguments and in what order it validates them
 * across window labels. Also checks what get_clipboard_context reports for the fake clipboard's
 * text, image and read failures. Each test builds its own QuickShell and reads each answer either
 * as an error text or as a JSON value.
 */
#include <gtest/gtest.h>

#include "quick/quick_fixture.hpp"

namespace {

using nalvo::testing::error_text;
using nalvo::testing::is_error;
using nalvo::testing::json_value;
using nalvo::testing::QuickShell;
using platform::Json;

Json rect(double x, double y, double w, double h, double r) {
    return Json{{"x", x}, {"y", y}, {"width", w}, {"height", h}, {"radius", r}};
}

// Every request uses presentationId 1, and animationFrame is added only when given, so its absence
// can be tested.
Json clip(Json rects, Json opacity = 0.5, Json frame = nullptr) {
    Json args{{"rects", std::move(rects)}, {"opacity", std::move(opacity)}, {"presentationId", 1}};
    if (!frame.is_null()) args["animationFrame"] = std::move(frame);
    return args;
}

std::string repeated(std::string_view text, std::size_t times) {
    std::string out;
    out.reserve(text.size() * times);
    for (std::size_t i = 0; i < times; ++i) out += text;
    return out;
}

// Shows the accepted ranges: at most 16 rectangles, and opacity from 0 to 1 inclusive. Width,
// height and radius must not be negative, but any origin is allowed. A rectangle may be a
// five-number array, extra keys are ignored, and a frame may hold at most 2,000,000 bytes. The
// main window is refused, while quick-capture and review windows are accepted.
TEST(CaptureClip, ChecksInOrder) {
    Json sixteen = Json::array();
    for (int i = 0; i < 16; ++i) sixteen.push_back(rect(i, i, 10, 10, 2));
    Json seventeen = sixteen;
    seventeen.push_back(rect(0, 0, 1, 1, 0));
    struct Case {
        const char* label;
        Json args;
        const char* expected;  // nullptr: null answer
    } cases[] = {
        {"quick-nalvo", clip(sixteen), nullptr},
        {"quick-nalvo", clip(seventeen), "Invalid capture clipping request"},
        {"main", clip(Json::array()), "Invalid capture clipping request"},
        {"quick-nalvo", clip(Json::array(), 0), nullptr},
        {"quick-nalvo", clip(Json::array(), 1), nullptr},
        {"quick-nalvo", clip(Json::array(), 1.0001), "Invalid capture bounds"},
        {"quick-nalvo", clip(Json::array(), -0.5), "Invalid capture bounds"},
        {"quick-nalvo", clip(Json::array({rect(-5, -7, 0, 0, 0)})), nullptr},
        {"quick-nalvo", clip(Json::array({rect(0, 0, -1, 5, 0)})), "Invalid capture bounds"},
        {"quick-nalvo", clip(Json::array({rect(0, 0, 5, 5, -0.1)})), "Invalid capture bounds"},
        {"quick-nalvo", clip(Json::array({Json::array({1, 2, 3, 4, 5})})), nullptr},
        {"quick-nalvo",
         clip(Json::array({Json{{"x", 0}, {"y", 0}, {"width", 1}, {"height", 1}, {"radius", 0}, {"extra", "x"}}})),
         nullptr},
        {"quick-nalvo", clip(Json::array(), 0.5, std::string(2'000'000, 'a')), nullptr},
        {"quick-nalvo", clip(Json::array(), 0.5, std::string(2'000'001, 'a')), "Capture frame is too large"},
        // The limit counts bytes, not characters: 666,667 characters make 2,000,000 bytes,
        // and 1,000,001 characters of two bytes are over it.
        {"quick-nalvo", clip(Json::array(), 0.5, repeated("\u20ac", 666'666) + "\u00e9"), nullptr},
        {"quick-nalvo", clip(Json::array(), 0.5, repeated("\u20ac", 666'666) + "\u00e9a"),
         "Capture frame is too large"},
        {"quick-nalvo", clip(Json::array(), 0.5, repeated("\u00e9", 1'000'001)), "Capture frame is too large"},
        // The count check comes before the bounds check, and bounds before the frame size.
        {"quick-nalvo", clip(seventeen, 5), "Invalid capture clipping request"},
        {"quick-nalvo", clip(Json::array(), 5, std::string(2'000'001, 'a')), "Invalid capture bounds"},
        {"quick-nalvo-review-x", clip(Json::array()), nullptr},
    };
    QuickShell s;
    // Opens a review for delivery x so that the quick-nalvo-review-x label names a live window for
    // the last case.
    s.invoke("quick-nalvo", "quick_nalvo_open_reviews", {{"deliveryIds", Json::array({"x"})}});
    for (const auto& c : cases) {
        auto answer = s.invoke(c.label, "quick_nalvo_clip", c.args);
        // The dump is cut to 200 characters so multi-megabyte frames do not flood the failure
        // message.
        if (c.expected) EXPECT_EQ(error_text(answer), c.expected) << c.label << " " << c.args.dump().substr(0, 200);
        else EXPECT_EQ(json_value(answer), Json(nullptr)) << c.label << " " << c.args.dump().substr(0, 200);
    }
}

// Each case breaks the argument shape: no presentationId, a four-number or string-holding array,
// an object without radius, a non-rectangle entry, or a wrong type for rects, opacity or
// animationFrame. They are sent from main, which would refuse valid arguments as an invalid
// clipping request, so parsing fails before the window check.
TEST(CaptureClip, MalformedArgumentsFailBeforeAnyCheck) {
    Json no_id{{"rects", Json::array()}, {"opacity", 0.5}};
    Json cases[] = {
        no_id,
        {{"rects", Json::array({Json::array({1, 2, 3, 4})})}, {"opacity", 0.5}, {"presentationId", 1}},
        {{"rects", Json::array({Json{{"x", 0}, {"y", 0}, {"width", 1}, {"height", 1}}})},
         {"opacity", 0.5},
         {"presentationId", 1}},
        {{"rects", Json::array({rect(0, 0, 1, 1, 0), "rect"})}, {"opacity", 0.5}, {"presentationId", 1}},
        {{"rects", Json::array({Json::array({1, 2, 3, 4, "5"})})}, {"opacity", 0.5}, {"presentationId", 1}},
        {{"rects", "none"}, {"opacity", 0.5}, {"presentationId", 1}},
        {{"rects", Json::array()}, {"opacity", "0.5"}, {"presentationId", 1}},
        {{"rects", Json::array()}, {"opacity", 0.5}, {"presentationId", 1}, {"animationFrame", 3}},
    };
    QuickShell s;
    for (const auto& args : cases) {
        auto answer = s.invoke("main", "quick_nalvo_clip", args);
        EXPECT_TRUE(error_text(answer).starts_with("invalid args `")) << args.dump() << " -> " << error_text(answer);
    }
}

// An empty clipboard and one whose reads both fail give the same all-empty answer rather than an
// error. Text is trimmed of surrounding whitespace before the URL test, any window label may ask,
// and the serialized key order is text, hasImage, isUrl.
TEST(ClipboardContext, WhatTheClipboardHolds) {
    QuickShell s;
    EXPECT_EQ(json_value(s.invoke("main", "get_clipboard_context")),
              (Json{{"text", ""}, {"hasImage", false}, {"isUrl", false}}));
    s.desktop().clipboard_service().set_image(platform::RgbaImage{1, 1, {1, 2, 3, 4}});
    EXPECT_EQ(json_value(s.invoke("main", "get_clipboard_context")),
              (Json{{"text", ""}, {"hasImage", true}, {"isUrl", false}}));
    ASSERT_TRUE(s.desktop().clipboard_service().write_text("\t https://a.example/p?q=1 \n"));
    auto answer = json_value(s.invoke("no-window", "get_clipboard_context"));
    EXPECT_EQ(platform::dump_json(answer), R"({"text":"https://a.example/p?q=1","hasImage":false,"isUrl":true})");
    s.desktop().fail_operation("clipboard:read_image", "busy");
    s.desktop().fail_operation("clipboard:read_text", "busy");
    EXPECT_EQ(json_value(s.invoke("main", "get_clipboard_context")),
              (Json{{"text", ""}, {"hasImage", false}, {"isUrl", false}}));
}

} // namespace
