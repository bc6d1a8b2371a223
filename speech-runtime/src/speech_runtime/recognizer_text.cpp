// Segment texts to one transcript: UTF-8 repaired per segment, Unicode white space trimmed.
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/ustring.h>

#include "codes.hpp"
#include "recognizer_internal.hpp"

namespace speech {
namespace {

// UTF-16 of UTF-8 text, each malformed sequence replaced by U+FFFD.
icu::UnicodeString decode_lossy(std::string_view text) {
    icu::UnicodeString out;
    if (text.empty()) return out;
    // UTF-8 never needs more UTF-16 units than it has bytes.
    const int32_t capacity = static_cast<int32_t>(text.size());
    UChar* buffer = out.getBuffer(capacity);
    int32_t length = 0;
    UErrorCode status = U_ZERO_ERROR;
    u_strFromUTF8WithSub(buffer, capacity, &length, text.data(), static_cast<int32_t>(text.size()), 0xFFFD, nullptr,
                         &status);
    out.releaseBuffer(U_SUCCESS(status) ? length : 0);
    return out;
}

} // namespace

Outcome<std::string> join_segment_texts(std::span<const char* const> texts) {
    icu::UnicodeString joined;
    for (const char* text : texts) {
        if (!text) return fail(Code::invalid_result);
        joined.append(decode_lossy(text));
    }
    int32_t start = 0;
    int32_t end = joined.length();
    while (start < end && u_isUWhiteSpace(joined.char32At(start))) start = joined.moveIndex32(start, 1);
    while (end > start) {
        const int32_t before = joined.moveIndex32(end, -1);
        if (!u_isUWhiteSpace(joined.char32At(before))) break;
        end = before;
    }
    std::string out;
    joined.tempSubStringBetween(start, end).toUTF8String(out);
    return out;
}

} // namespace speech
