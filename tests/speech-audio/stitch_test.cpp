/*
 * Tests for stitch_transcript, which appends a window's recognised text to a running transcript in
 * place. A fresh window is joined with one space unless white space already separates the two, and
 * repeated words are never dropped. For a continuation window, leading words that repeat the
 * transcript's last k words are dropped, for k from 2 to 24, with the longest match winning. Words
 * are compared loosely, after trim_non_alphanumeric and Unicode case folding. If no word overlap
 * is found, an exact character overlap counted in Unicode scalar values is tried instead.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <speech_runtime/stitch.hpp>

namespace {

// Produces "w<from> ... w<to-1>" separated by single spaces; for example, words(0, 3) is "w0 w1
// w2".
std::string words(int from, int to) {
    std::string out;
    for (int i = from; i < to; ++i) out += (out.empty() ? "" : " ") + std::string("w") + std::to_string(i);
    return out;
}

TEST(Stitch, TableOfCases) {
    struct Case {
        const char* name;
        std::string transcript;
        std::string text;
        bool continuation;
        std::string expected;
    };
    const std::string thirty = words(0, 30);
    // "é" is one character but two bytes in UTF-8, so this text tells a count in characters apart
    // from a count in bytes.
    std::string accented; // 80 characters, 120 bytes
    for (int i = 0; i < 40; ++i) accented += "éa";
    const Case cases[] = {
        {"fresh append with one space", "Hello", "world", false, "Hello world"},
        {"text starting with white space", "Hello", " world", false, "Hello world"},
        {"transcript ending with a new line", "Hello\n", "world", false, "Hello\nworld"},
        {"no-break space is white space", "Hello\u00a0", "world", false, "Hello\u00a0world"},
        {"empty text", "Hello", "", false, "Hello"},
        {"empty transcript", "", "world", false, "world"},
        {"fresh windows never drop repeats", "the quick brown fox", "brown fox jumps", false,
         "the quick brown fox brown fox jumps"},
        {"word overlap k=2", "the quick brown fox", "brown fox jumps", true, "the quick brown fox jumps"},
        {"loose comparison keeps the transcript's own text", "a Brown fox,", "brown FOX jumps over", true,
         "a Brown fox, jumps over"},
        {"one repeated word is not enough", "see the fox", "fox runs", true, "see the fox fox runs"},
        {"character overlap after one-word overlap", "it was wonderful", "wonderful day", true, "it was wonderful day"},
        {"character overlap is exact", "it was Wonderful", "wonderful day", true, "it was Wonderful wonderful day"},
        {"character overlap inside a word", "we met at the stationery", "tationery shop", true,
         "we met at the stationery shop"},
        {"longest word overlap wins", "a b a b", "a b a b c", true, "a b a b c"},
        {"repeat of more than 24 words is not found", thirty, thirty + " next", true, thirty + " " + thirty + " next"},
        {"repeat of exactly 24 words is found", thirty, words(6, 30) + " next", true, thirty + " next"},
        {"only overlapping words append nothing", "one two three", "two three", true, "one two three"},
        {"white space of the appended part is normalised", "one two three", "two three  four\t five", true,
         "one two three four five"},
        {"character overlap keeps the rest exactly", "ends with abcdef", "abcdef  g\t h", true,
         "ends with abcdef  g\t h"},
        {"character overlap inside a word gets a separating space", "ends with abcdef", "abcdefg h", true,
         "ends with abcdef g h"},
        {"continuation into an empty transcript", "", "  hello  there", true, "  hello  there"},
        {"empty continuation text", "hello", "", true, "hello"},
        {"unicode case mapping", "Grüße AUS Köln", "aus köln heute", true, "Grüße AUS Köln heute"},
        {"numbers are alphanumeric", "it costs 42 euros", "42, euros!? today", true, "it costs 42 euros today"},
        {"character overlap counts scalar values, not bytes", "start " + accented, accented + " end", true,
         "start " + accented + " end"},
        {"character overlap with multi-byte characters", "un café crème", "é crème brûlée", true,
         "un café crème brûlée"},
    };
    // A copy is taken because stitch_transcript changes the transcript in place.
    for (const Case& c : cases) {
        std::string transcript = c.transcript;
        speech::stitch_transcript(transcript, c.text, c.continuation);
        EXPECT_EQ(transcript, c.expected) << c.name;
    }
}

// Only leading and trailing characters that are not letters or digits are removed. An inner
// apostrophe stays, and non-ASCII marks such as "¿" are stripped while "é" is kept.
TEST(Stitch, TrimNonAlphanumeric) {
    struct Case {
        std::string word;
        std::string expected;
    };
    const Case cases[] = {
        {"fox,", "fox"}, {"\"¿Qué?\"", "Qué"}, {"...", ""}, {"don't", "don't"}, {"(42)", "42"}, {"", ""}, {"-x-", "x"},
    };
    for (const Case& c : cases) EXPECT_EQ(speech::trim_non_alphanumeric(c.word), c.expected) << c.word;
}

// With k = 2, "brown," "FOX" match "brown" "fox!" after trimming and case folding. With k = 3,
// "Quick" does not match "brown", and with k = 1, "FOX" does not match "brown".
TEST(Stitch, WordsOverlapComparesTheLastAndFirstKWords) {
    const std::vector<std::string_view> earlier = {"The", "Quick", "brown,", "FOX"};
    const std::vector<std::string_view> later = {"brown", "fox!", "jumps"};
    EXPECT_TRUE(speech::words_overlap(earlier, later, 2));
    EXPECT_FALSE(speech::words_overlap(earlier, later, 3));
    EXPECT_FALSE(speech::words_overlap(earlier, later, 1));
}

} // namespace
