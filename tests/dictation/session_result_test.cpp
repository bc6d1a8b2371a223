/*
 * Checks how capture_session_result ranks the causes recorded in a CaptureSessionEnd, and the
 * channel and rate bounds of is_supported_capture_shape.
 */
#include <gtest/gtest.h>

#include "windows_speech/capture_session.hpp"

namespace ws = nalvo::windows_speech;

namespace {
// The "text:" prefix keeps a transcript apart from an error code in one comparable string.
std::string answer_of(const ws::CaptureSessionEnd& end) {
    auto result = ws::capture_session_result(end);
    return result ? "text:" + *result : result.error();
}
} // namespace

// Each row sets one more cause than the row below it, so each cause must beat all later ones.
TEST(CaptureSessionResult, PrecedenceTable) {
    struct Row {
        const char* name;
        void (*apply)(ws::CaptureSessionEnd&);
        const char* expected;
    };
    // Rows are applied cumulatively to the same end, in this order, so the order of the rows is
    // what the test checks.
    const Row rows[] = {
        {"limit", [](auto& e) { e.total_samples = ws::kMaxRecordingSamples; }, "duration_limit_recording_retained"},
        {"recognition overload", [](auto& e) { e.recognition_overload = true; },
         "recognition_overload_recording_retained"},
        {"capture overload", [](auto& e) { e.capture_overload = true; }, "capture_overload_recording_retained"},
        {"cancelled", [](auto& e) { e.cancelled = true; }, "cancelled"},
        {"recognizer code", [](auto& e) { e.recognizer = std::unexpected<std::string>("unsupported_language"); },
         "unsupported_language"},
        {"finalize", [](auto& e) { e.finalize_failed = true; }, "recording_storage_failed"},
        {"drain", [](auto& e) { e.drain_failed = true; }, "recording_storage_failed"},
        {"session error", [](auto& e) { e.session_error = "permission_denied"; }, "permission_denied"},
        {"crash", [](auto& e) { e.recognizer_crashed = true; }, "inference_failed"},
    };
    ws::CaptureSessionEnd end;
    end.recognizer = std::string("hello there");
    EXPECT_EQ(answer_of(end), "text:hello there");
    // One sample under the limit still gives the transcript; the first row sets exactly
    // kMaxRecordingSamples.
    end.total_samples = ws::kMaxRecordingSamples - 1;
    EXPECT_EQ(answer_of(end), "text:hello there");
    for (const auto& row : rows) {
        row.apply(end);
        EXPECT_EQ(answer_of(end), row.expected) << row.name;
    }
}

TEST(CaptureSessionResult, AcceptedShapes) {
    struct Case {
        unsigned channels;
        std::uint32_t rate;
        bool accepted;
    };
    // Accepted are 1 to 8 channels and 8,000 to 192,000 Hz inclusive; each refused case sits one
    // step outside a bound.
    const Case cases[] = {{1, 8'000, true},   {8, 192'000, true}, {2, 48'000, true},  {0, 16'000, false},
                          {9, 16'000, false}, {1, 7'999, false},  {1, 192'001, false}};
    for (const auto& c : cases) {
        platform::CaptureFormat format{platform::SampleType::f32, c.channels, c.rate, "f32"};
        EXPECT_EQ(ws::is_supported_capture_shape(format), c.accepted) << c.channels << "ch " << c.rate;
    }
}
