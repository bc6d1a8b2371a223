/*
 * Converts text between UTF-8 and UTF-16 and repairs byte strings into valid UTF-8. next_utf8
 * reads UTF-8 input one scalar value at a time; it yields U+FFFD for a bad sequence and always
 * consumes at least one byte. append_utf8 writes each encoded value.
 */
#include <platform/utf16.hpp>

#include <cstdint>

namespace platform {

namespace {

constexpr char32_t kReplacement = 0xFFFD;

void append_utf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

// Decodes one scalar value at i and advances i; an invalid sequence (the maximal invalid
// prefix, as the WHATWG decoder counts it) yields U+FFFD.
char32_t next_utf8(std::string_view s, std::size_t& i) {
    auto byte = [&](std::size_t at) { return static_cast<unsigned char>(s[at]); };
    unsigned char b0 = byte(i++);
    if (b0 < 0x80) return b0;
    int need;
    char32_t cp;
    // Only the first continuation byte gets these bounds; E0, ED, F0 and F4 narrow them to refuse
    // overlong forms, surrogates and values above U+10FFFF.
    unsigned char lower = 0x80, upper = 0xBF;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        need = 1;
        cp = b0 & 0x1F;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        need = 2;
        cp = b0 & 0x0F;
        if (b0 == 0xE0) lower = 0xA0;
        if (b0 == 0xED) upper = 0x9F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        need = 3;
        cp = b0 & 0x07;
        if (b0 == 0xF0) lower = 0x90;
        if (b0 == 0xF4) upper = 0x8F;
    } else {
        return kReplacement;
    }
    for (int k = 0; k < need; ++k) {
        // A truncated or out-of-range continuation byte is not consumed, so it is read again as a
        // new start: E2 41 gives U+FFFD and then 'A'.
        if (i >= s.size()) return kReplacement;
        unsigned char b = byte(i);
        if (b < lower || b > upper) return kReplacement;
        lower = 0x80;
        upper = 0xBF;
        cp = (cp << 6) | (b & 0x3F);
        ++i;
    }
    return cp;
}

} // namespace

std::u16string utf8_to_utf16(std::string_view text) {
    std::u16string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        char32_t cp = next_utf8(text, i);
        // U+1F600 less 0x10000 is 0xF600, which splits into the surrogates 0xD83D and 0xDE00.
        if (cp >= 0x10000) {
            cp -= 0x10000;
            out += static_cast<char16_t>(0xD800 + (cp >> 10));
            out += static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
        } else {
            out += static_cast<char16_t>(cp);
        }
    }
    return out;
}

std::string utf16_to_utf8(std::u16string_view units) {
    std::string out;
    out.reserve(units.size());
    for (std::size_t i = 0; i < units.size(); ++i) {
        char32_t u = units[i];
        // A high surrogate is paired only when a low one follows it; a lone surrogate of either
        // kind becomes U+FFFD.
        if (u >= 0xD800 && u <= 0xDBFF && i + 1 < units.size() && units[i + 1] >= 0xDC00 && units[i + 1] <= 0xDFFF) {
            append_utf8(out, 0x10000 + ((u - 0xD800) << 10) + (units[i + 1] - 0xDC00));
            ++i;
        } else if (u >= 0xD800 && u <= 0xDFFF) {
            append_utf8(out, kReplacement);
        } else {
            append_utf8(out, u);
        }
    }
    return out;
}

std::string utf8_lossy(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    for (std::size_t i = 0; i < bytes.size();) {
        std::size_t start = i;
        char32_t cp = next_utf8(bytes, i);
        // Valid bytes are copied as they are, including a real U+FFFD encoded in three bytes; only
        // bytes next_utf8 rejects become a new U+FFFD.
        if (cp == kReplacement && !(i - start == 3 && bytes.substr(start, 3) == "\xEF\xBF\xBD"))
            append_utf8(out, kReplacement);
        else
            out.append(bytes.substr(start, i - start));
    }
    return out;
}

} // namespace platform
