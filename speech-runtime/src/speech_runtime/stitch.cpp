/*
 * Joins window transcripts into one running text. A window that is not a continuation is appended,
 * with a single space added only when neither side has white space at the join. A continuation
 * window repeats the audio at the end of the previous one, so the repeated text is dropped first.
 * The longest matching run of words is searched first: words are trimmed of leading and trailing
 * non-alphanumerics and lower-cased in the root locale. If no words match, the longest exact run
 * of characters is tried. If neither matches, the whole window is appended.
 */
#include "stitch.hpp"

#include <algorithm>
#include <string>
#include <vector>

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

namespace speech {

namespace {

struct Character {
    // U8_NEXT gives a negative value for a malformed sequence, and that byte run is still kept as
    // one character.
    UChar32 code_point; // negative for a malformed byte sequence
    std::size_t begin;  // byte offset
};

std::vector<Character> decode_characters(std::string_view text) {
    std::vector<Character> out;
    // No text decodes to more characters than it has bytes.
    out.reserve(text.size());
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
    const auto length = static_cast<std::int32_t>(text.size());
    std::int32_t offset = 0;
    while (offset < length) {
        const std::int32_t begin = offset;
        UChar32 code_point = 0;
        U8_NEXT(bytes, offset, length, code_point);
        out.push_back({code_point, static_cast<std::size_t>(begin)});
    }
    return out;
}

// Malformed sequences are never white space, so split_words treats them as part of a word.
bool is_white_space(UChar32 code_point) { return code_point >= 0 && u_isUWhiteSpace(code_point); }

bool is_alphanumeric(UChar32 code_point) {
    // Counts as alphanumeric only for Unicode letter and number categories; marks and punctuation
    // do not count.
    return code_point >= 0 && (U_GET_GC_MASK(code_point) & (U_GC_L_MASK | U_GC_N_MASK)) != 0;
}

std::vector<std::string_view> split_words(std::string_view text) {
    std::vector<std::string_view> words;
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
    const auto length = static_cast<std::int32_t>(text.size());
    std::int32_t offset = 0;
    std::int32_t word_begin = -1;
    while (offset < length) {
        const std::int32_t begin = offset;
        UChar32 code_point = 0;
        U8_NEXT(bytes, offset, length, code_point);
        if (is_white_space(code_point)) {
            // A word is the byte range from its first non-space character up to the white space
            // that ends it.
            if (word_begin >= 0) words.push_back(text.substr(word_begin, begin - word_begin));
            word_begin = -1;
        } else if (word_begin < 0) {
            word_begin = begin;
        }
    }
    if (word_begin >= 0) words.push_back(text.substr(word_begin));
    return words;
}

icu::UnicodeString normalize_word(std::string_view word) {
    // A word of punctuation alone normalizes to an empty string, so any two such words compare
    // equal.
    const std::string_view trimmed = trim_non_alphanumeric(word);
    icu::UnicodeString text =
        icu::UnicodeString::fromUTF8(icu::StringPiece(trimmed.data(), static_cast<std::int32_t>(trimmed.size())));
    text.toLower(icu::Locale::getRoot());
    return text;
}

std::vector<icu::UnicodeString> normalize_words(std::span<const std::string_view> words) {
    std::vector<icu::UnicodeString> out;
    out.reserve(words.size());
    for (std::string_view word : words) out.push_back(normalize_word(word));
    return out;
}

// earlier_tail ends with the earlier text's last word, later_head starts with the later text's first.
bool normalized_overlap(std::span<const icu::UnicodeString> earlier_tail,
                        std::span<const icu::UnicodeString> later_head, std::size_t k) {
    // Compares the last k normalized words of the earlier text with the first k of the later one.
    // k must not exceed the size of either span.
    const auto tail = earlier_tail.last(k);
    return std::equal(tail.begin(), tail.end(), later_head.begin());
}

bool ends_in_white_space(std::string_view text) {
    if (text.empty()) return false;
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
    auto offset = static_cast<std::int32_t>(text.size());
    UChar32 code_point = 0;
    // Steps back over the last UTF-8 sequence from the end of the text.
    U8_PREV(bytes, 0, offset, code_point);
    return is_white_space(code_point);
}

bool starts_with_white_space(std::string_view text) {
    if (text.empty()) return false;
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
    std::int32_t offset = 0;
    UChar32 code_point = 0;
    U8_NEXT(bytes, offset, static_cast<std::int32_t>(text.size()), code_point);
    return is_white_space(code_point);
}

// Length in characters of the longest exact overlap of the transcript's end and the window's start.
std::size_t character_overlap(std::string_view transcript, std::string_view window,
                              const std::vector<Character>& window_chars) {
    const std::vector<Character> transcript_chars = decode_characters(transcript);
    const std::size_t m = std::min(transcript_chars.size(), window_chars.size());
    if (m < kMinCharOverlap) return 0;
    // Tries the longest length first, so the first match found is the longest overlap within the
    // limits.
    for (std::size_t e = std::min(m, kMaxCharOverlap); e >= kMinCharOverlap; --e) {
        const std::string_view tail = transcript.substr(transcript_chars[transcript_chars.size() - e].begin);
        // The head ends at the byte where the window's (e+1)-th character begins, or at the end of
        // the window when it has only e characters.
        const std::size_t head_end = e < window_chars.size() ? window_chars[e].begin : window.size();
        // Equal byte runs that each hold e whole characters are equal character runs.
        if (tail == window.substr(0, head_end)) return e;
    }
    return 0;
}

} // namespace

std::string_view trim_non_alphanumeric(std::string_view word) {
    const std::vector<Character> chars = decode_characters(word);
    std::size_t first = 0;
    while (first < chars.size() && !is_alphanumeric(chars[first].code_point)) ++first;
    if (first == chars.size()) return {};
    std::size_t last = chars.size();
    while (!is_alphanumeric(chars[last - 1].code_point)) --last;
    // Cuts after the last alphanumeric character, so a trailing multibyte letter stays whole.
    const std::size_t end = last < chars.size() ? chars[last].begin : word.size();
    return word.substr(chars[first].begin, end - chars[first].begin);
}

bool words_overlap(std::span<const std::string_view> earlier, std::span<const std::string_view> later, std::size_t k) {
    // Both spans must hold at least k words.
    return normalized_overlap(normalize_words(earlier.last(k)), normalize_words(later.first(k)), k);
}

void append_transcript_text(std::string& transcript, std::string_view text) {
    if (text.empty()) return;
    // Example: "hello" and "world" give "hello world", while "hello " and "world" get no extra
    // space.
    if (!transcript.empty() && !ends_in_white_space(transcript) && !starts_with_white_space(text))
        transcript.push_back(' ');
    transcript.append(text);
}

void stitch_transcript(std::string& transcript, std::string_view window_text, bool continuation) {
    if (!continuation) {
        append_transcript_text(transcript, window_text);
        return;
    }

    const std::vector<std::string_view> transcript_words = split_words(transcript);
    const std::vector<std::string_view> window_words = split_words(window_text);
    const std::size_t m = std::min(transcript_words.size(), window_words.size());
    if (m >= kMinWordOverlap) {
        const std::size_t longest = std::min(m, kMaxWordOverlap);
        // Normalise each candidate word once; every k compares a suffix of one with a prefix of the other.
        const auto earlier_tail = normalize_words(std::span(transcript_words).last(longest));
        const auto later_head = normalize_words(std::span(window_words).first(longest));
        // Example: transcript "we went to the park" and window "to the park today" match at k = 3
        // if 3 is within the word limits, and only "today" is appended.
        for (std::size_t k = longest; k >= kMinWordOverlap; --k) {
            if (!normalized_overlap(earlier_tail, later_head, k)) continue;
            std::string rest;
            // The remaining window words are joined again with single spaces, so the window's own
            // spacing between them is not kept. If every window word matched, rest is empty and
            // nothing is appended.
            for (std::size_t i = k; i < window_words.size(); ++i) {
                if (!rest.empty()) rest.push_back(' ');
                rest.append(window_words[i]);
            }
            append_transcript_text(transcript, rest);
            return;
        }
    }

    const std::vector<Character> window_chars = decode_characters(window_text);
    const std::size_t e = character_overlap(transcript, window_text, window_chars);
    // Example: transcript "abcdef" and window "defghi" give e = 3 if 3 is within the character
    // limits. "ghi" is then passed to append_transcript_text, which adds a space because neither
    // side has white space at the join.
    const std::size_t rest_begin = e == 0 ? 0 : (e < window_chars.size() ? window_chars[e].begin : window_text.size());
    append_transcript_text(transcript, window_text.substr(rest_begin));
}

} // namespace speech
