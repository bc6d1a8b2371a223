/*
 * Converts between UTF-8 bytes and code points or UTF-16, with strict validation. Every reader
 * steps through the text by the lengths that sequence_at returns, and sequence_at checks bytes
 * against lead_of's ranges. Lossy decoders emit kReplacement once per invalid sequence. The path
 * pair instead carries each invalid byte as a lone low surrogate and turns it back into that byte,
 * so undecodable names survive a round trip.
 */
#include <platform/utf8.hpp>

namespace platform::utf8 {

namespace {

// Length of the sequence a lead byte starts and the bounds of its second byte; 0 when invalid.
struct Lead {
    int length;
    unsigned char low, high;
};

Lead lead_of(unsigned char b) {
    if (b < 0x80) return {1, 0, 0};
    if (b >= 0xC2 && b <= 0xDF) return {2, 0x80, 0xBF};
    if (b == 0xE0) return {3, 0xA0, 0xBF};
    if ((b >= 0xE1 && b <= 0xEC) || b == 0xEE || b == 0xEF) return {3, 0x80, 0xBF};
    if (b == 0xED) return {3, 0x80, 0x9F};  // no surrogates
    if (b == 0xF0) return {4, 0x90, 0xBF};
    if (b >= 0xF1 && b <= 0xF3) return {4, 0x80, 0xBF};
    if (b == 0xF4) return {4, 0x80, 0x8F};
    return {0, 0, 0};
}

} // namespace

namespace {

// The sequence at i: its value and length when valid; otherwise the length of its valid
// prefix (at least 1), which counts as one replaced sequence.
struct Sequence {
    char32_t value;
    std::size_t length;
    bool valid;
};

Sequence sequence_at(std::string_view bytes, std::size_t i) {
    auto b = static_cast<unsigned char>(bytes[i]);
    auto lead = lead_of(b);
    if (lead.length == 1) return {b, 1, true};
    if (lead.length == 0) return {kReplacement, 1, false};
    // Keeps only the lead's payload bits: for length 3 the mask is 0xFF >> 4 = 0x0F, so lead E2
    // contributes 2.
    char32_t value = b & (0xFF >> (lead.length + 1));
    std::size_t j = i + 1;
    for (int k = 1; k < lead.length; ++k, ++j) {
        // A sequence cut off by the end of the text covers the bytes read so far; "E2 82" at the
        // end gives length 2 and one replacement.
        if (j >= bytes.size()) return {kReplacement, j - i, false};
        auto c = static_cast<unsigned char>(bytes[j]);
        unsigned char low = k == 1 ? lead.low : 0x80, high = k == 1 ? lead.high : 0xBF;
        // The offending byte is not counted in the length, so the next call reads it again as a
        // possible lead.
        if (c < low || c > high) return {kReplacement, j - i, false};
        value = (value << 6) | (c & 0x3F);
    }
    return {value, j - i, true};
}

void put_utf16(std::u16string& out, char32_t c) {
    // Example: U+1F600 minus 0x10000 is 0xF600; 0xF600 >> 10 = 0x3D gives D83D, and 0xF600 & 0x3FF
    // = 0x200 gives DE00.
    if (c >= 0x10000) {
        c -= 0x10000;
        out.push_back(static_cast<char16_t>(0xD800 + (c >> 10)));
        out.push_back(static_cast<char16_t>(0xDC00 + (c & 0x3FF)));
    } else {
        out.push_back(static_cast<char16_t>(c));
    }
}

// Decodes UTF-16; an unpaired surrogate goes to `unpaired`.
template <class Unpaired>
std::string utf16_decoded(std::u16string_view units, Unpaired unpaired) {
    std::string out;
    for (std::size_t i = 0; i < units.size(); ++i) {
        char32_t c = units[i];
        // A high surrogate pairs only with a low one directly after it; otherwise each half goes
        // to `unpaired` on its own.
        if (c >= 0xD800 && c <= 0xDBFF && i + 1 < units.size() && units[i + 1] >= 0xDC00 && units[i + 1] <= 0xDFFF) {
            c = 0x10000 + ((c - 0xD800) << 10) + (units[i + 1] - 0xDC00);
            ++i;
        } else if (c >= 0xD800 && c <= 0xDFFF) {
            unpaired(out, static_cast<char16_t>(c));
            continue;
        }
        append(out, c);
    }
    return out;
}

} // namespace

std::u32string decode_lossy(std::string_view bytes) {
    std::u32string out;
    out.reserve(bytes.size());
    for (std::size_t i = 0; i < bytes.size();) {
        auto sequence = sequence_at(bytes, i);
        out.push_back(sequence.value);
        i += sequence.length;
    }
    return out;
}

void append(std::string& out, char32_t c) {
    if (c < 0x80) {
        out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (c >> 6)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (c >> 12)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (c >> 18)));
        out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
}

std::string encode(std::u32string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char32_t c : text) append(out, c);
    return out;
}

bool is_valid(std::string_view bytes) {
    for (std::size_t i = 0; i < bytes.size();) {
        auto sequence = sequence_at(bytes, i);
        if (!sequence.valid) return false;
        i += sequence.length;
    }
    return true;
}

std::u16string to_utf16(std::string_view bytes) {
    std::u16string out;
    for (std::size_t i = 0; i < bytes.size();) {
        auto sequence = sequence_at(bytes, i);
        put_utf16(out, sequence.value);
        i += sequence.length;
    }
    return out;
}

std::string from_utf16(std::u16string_view units) {
    return utf16_decoded(units, [](std::string& out, char16_t) { append(out, kReplacement); });
}

std::u16string path_to_utf16(std::string_view bytes) {
    std::u16string out;
    for (std::size_t i = 0; i < bytes.size();) {
        auto sequence = sequence_at(bytes, i);
        if (sequence.valid) {
            put_utf16(out, sequence.value);
        } else {
            // Every byte here is 0x80 or above, since ASCII is always valid and a mismatched byte
            // is not part of the prefix. Each one therefore lands in DC80..DCFF; byte FF becomes
            // U+DCFF.
            for (std::size_t k = 0; k < sequence.length; ++k)
                out.push_back(static_cast<char16_t>(0xDC00 + static_cast<unsigned char>(bytes[i + k])));
        }
        i += sequence.length;
    }
    return out;
}

std::string path_from_utf16(std::u16string_view units) {
    return utf16_decoded(units, [](std::string& out, char16_t unit) {
        // Only DC80..DCFF, the range path_to_utf16 produces, turn back into raw bytes; any other
        // lone surrogate becomes the replacement character.
        if (unit >= 0xDC80 && unit <= 0xDCFF) out.push_back(static_cast<char>(unit - 0xDC00));
        else append(out, kReplacement);
    });
}

// Matches Unicode's White_Space property: ASCII tab through carriage return and space, NEL,
// no-break space, and the Ogham, general-punctuation and ideographic spaces.
bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

} // namespace platform::utf8
