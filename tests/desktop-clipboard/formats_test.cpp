// The layouts that carry data between the Win32 formats and other programs' clipboards, each
// checked against the shell's own reader and writer of the same format.
#include <gtest/gtest.h>

#include <platform/image_header.hpp>
#include <platform/utf8.hpp>
#include <platform/win32_clipboard_formats.hpp>

#include "clipboard_windows/clipboard_win32.hpp"
#include "clipboard_windows/formats.hpp"

namespace platform::win32 {
namespace {

namespace shell = nalvo::clipboard_windows;

// The BOM is FF FE for little endian and FE FF for big endian, then each unit in that order: 'é'
// (U+00E9) becomes E9 00 or 00 E9.
std::string utf16_with_bom(std::u16string_view text, bool big_endian) {
    std::string bytes = big_endian ? "\xFE\xFF" : "\xFF\xFE";
    for (char16_t unit : text) {
        char high = static_cast<char>(unit >> 8), low = static_cast<char>(unit & 0xFF);
        bytes += big_endian ? high : low;
        bytes += big_endian ? low : high;
    }
    return bytes;
}

struct HtmlCase {
    const char* name;
    std::string offered;   // text/html as another program offers it
    std::string fragment;  // what the shell's read must take from the document
};

class HtmlFromOtherPrograms : public ::testing::TestWithParam<HtmlCase> {};

TEST_P(HtmlFromOtherPrograms, BecomeADocumentWhoseOffsetsTheShellReads) {
    const auto& c = GetParam();
    // The shell's converter turns another program's text/html into an HTML Format document.
    std::string document = html_format_of(c.offered);
    ASSERT_FALSE(document.empty());
    EXPECT_EQ(document.back(), '\0');
    EXPECT_TRUE(document.starts_with("Version:0.9\r\n"));
    auto start_html = shell::html_fragment_offset(document, "StartHTML:");
    auto end_html = shell::html_fragment_offset(document, "EndHTML:");
    auto start = shell::html_fragment_offset(document, "StartFragment:");
    auto end = shell::html_fragment_offset(document, "EndFragment:");
    ASSERT_TRUE(start_html && end_html && start && end);
    // StartHTML must point at the first tag, and the four offsets must nest in order.
    EXPECT_EQ(document[*start_html], '<');
    EXPECT_EQ(*end_html, document.size() - 1) << "the HTML ends at the NUL";
    ASSERT_LE(*start_html, *start);
    ASSERT_LE(*start, *end);
    ASSERT_LE(*end, *end_html);
    EXPECT_EQ(document.substr(*start, *end - *start), c.fragment);
    // The 20 bytes before the fragment are its start marker and the 18 after it are its end
    // marker.
    EXPECT_EQ(document.substr(*start - 20, 20), "<!--StartFragment-->");
    EXPECT_EQ(document.substr(*end, 18), "<!--EndFragment-->");
    EXPECT_EQ(shell::html_from_clipboard(document), c.fragment);
    // Reading the document back through both the shell's reader and the converter must yield the
    // same fragment.
    EXPECT_EQ(fragment_of_html_format(document), c.fragment) << "published again, the same fragment goes out";
}

// Upper-case BODY with attributes yields the body's content; "<bodyguard>" is not taken for a
// body; the "utf8 mark and nul" input is 12 bytes: 3 of BOM, 8 of markup and one NUL.
INSTANTIATE_TEST_SUITE_P(
    Cases, HtmlFromOtherPrograms,
    ::testing::Values(HtmlCase{"fragment", "<b>bold</b> and <i>more</i>", "<b>bold</b> and <i>more</i>"},
                      HtmlCase{"multibyte", "<p>caf\u00e9 \u20ac \U0001F600</p>", "<p>caf\u00e9 \u20ac \U0001F600</p>"},
                      HtmlCase{"document",
                               "<html><head><title>t</title></head><BODY class=\"x\">\n<p>a</p>\n</BODY></html>",
                               "\n<p>a</p>\n"},
                      HtmlCase{"own markers",
                               "<html><body>\n<!--StartFragment--><u>u</u><!--EndFragment-->\n</body></html>",
                               "<u>u</u>"},
                      HtmlCase{"utf16 little endian", utf16_with_bom(u"<b>\u00e9</b>", false), "<b>\u00e9</b>"},
                      HtmlCase{"utf16 big endian", utf16_with_bom(u"<b>\u00e9</b>", true), "<b>\u00e9</b>"},
                      HtmlCase{"utf8 mark and nul", std::string("\xEF\xBB\xBF<p>x</p>\0", 12), "<p>x</p>"},
                      HtmlCase{"not a body tag", "<bodyguard>x</bodyguard>", "<bodyguard>x</bodyguard>"},
                      HtmlCase{"invalid utf8", "<p>\xFF</p>", "<p>\uFFFD</p>"}),
    [](const auto& info) {
        // Parameter names may hold only letters, digits and '_', so "utf16 little endian" becomes
        // "utf16_little_endian".
        std::string name = info.param.name;
        for (auto& c : name)
            if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
        return name;
    });

// Offsets past the end (9999) fall back to the markers; with no header and no markers the text
// from the first tag up to the NUL is taken.
TEST(HtmlToOtherPrograms, TheFragmentComesFromOffsetsThenMarkersThenTheFirstTag) {
    struct Case {
        std::string document;
        std::string fragment;
    } cases[] = {
        {shell::html_format_document("<b>\u00e9</b>"), "<b>\u00e9</b>"},
        {"Version:0.9\r\nStartFragment:9999\r\nEndFragment:10000\r\n<html><!--StartFragment--><i>i</i><!--EndFragment--></html>",
         "<i>i</i>"},
        {std::string("<p>x</p>\0", 9), "<p>x</p>"},
        {"Version:0.9\nStartFragment:+49\nEndFragment: 57\n<a><p>p</p></a>", "<p>p</p>"},
    };
    // In the last case the header lines are 12, 18 and 16 bytes, so "<a>" sits at 46 and
    // "<p>p</p>" at 49 to 57: a '+' sign, a leading space and bare "\n" are all accepted.
    for (const auto& c : cases) EXPECT_EQ(fragment_of_html_format(c.document), c.fragment) << c.document;
}

TEST(UnicodeText, MatchesTheShellsLayoutAndStopsAtTheFirstNul) {
    for (std::string text : {"", "a", "caf\u00e9 \U0001F600", "line\r\nline"}) {
        std::string bytes = unicode_text_bytes(text);
        EXPECT_EQ(bytes, shell::encode_utf16z(text));
        // Bytes after the terminating NUL unit, here "x\0y", must be ignored.
        EXPECT_EQ(text_of_unicode_bytes(bytes + std::string("x\0y", 3)), text);
        EXPECT_EQ(shell::text_from_unicode_bytes(bytes), text_of_unicode_bytes(bytes));
    }
    // "a\0" is the one unit 'a'; the lone "b" after it is dropped.
    EXPECT_EQ(text_of_unicode_bytes(std::string("a\0b", 3)), "a") << "an odd byte is no unit";
}

TEST(Dropfiles, MatchTheShellsLayoutAndReadBack) {
    std::vector<std::string> paths = {"/tmp/a b.txt", "/home/\u00fc/\U0001F600.png"};
    std::string block = dropfiles_of(paths);
    EXPECT_EQ(block, shell::dropfiles_block({paths.begin(), paths.end()}));
    std::vector<std::u16string> expected;
    for (const auto& path : paths) expected.push_back(utf8::to_utf16(path));
    EXPECT_EQ(paths_of_dropfiles(block), expected);

    // A hand-made 20-byte DROPFILES header whose first byte sets the list offset to 20; its wide
    // flag stays zero, so the list that follows is narrow bytes.
    std::string narrow(20, '\0');
    narrow[0] = 20;
    narrow += std::string("/a\0/b\0\0", 7);
    EXPECT_EQ(paths_of_dropfiles(narrow), (std::vector<std::u16string>{u"/a", u"/b"}));
    // A block one byte short of the header gives no paths.
    EXPECT_TRUE(paths_of_dropfiles(block.substr(0, 19)).empty());
    std::string beyond = block;
    // The list offset becomes at least 0x7F00 (32,512), far past the block's end.
    beyond[1] = 0x7F;  // the list would start past the end
    EXPECT_TRUE(paths_of_dropfiles(beyond).empty());
}

TEST(Dropfiles, PathsThatAreNotUtf8KeepTheirBytes) {
    struct Case {
        const char* name;
        std::string path;
        std::u16string units;
    };
    // Each byte that is not part of valid UTF-8 becomes the unit U+DC00 plus the byte: 0xE9 gives
    // U+DCE9, and an encoded surrogate counts as three such bytes.
    const Case cases[] = {
        {"UTF-8", "/caf\u00e9/\U0001F600", u"/caf\u00e9/\U0001F600"},
        {"Latin-1", "/caf\xE9.txt", u"/caf\xDCE9.txt"},
        {"a cut sequence", "/a\xE2\x82", u"/a\xDCE2\xDC82"},
        {"a stray continuation", "\x80x", u"\xDC80x"},
        {"an encoded surrogate", "\xED\xA0\x80", u"\xDCED\xDCA0\xDC80"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(utf8::path_to_utf16(c.path), c.units) << c.name;
        EXPECT_EQ(utf8::path_from_utf16(c.units), c.path) << c.name;
        auto listed = paths_of_dropfiles(dropfiles_of({c.path}));
        ASSERT_EQ(listed.size(), 1u) << c.name;
        EXPECT_EQ(utf8::path_from_utf16(listed[0]), c.path) << c.name;
        EXPECT_EQ(shell::dropfiles_block({c.path}), dropfiles_of({c.path})) << c.name;
    }
    // A valid surrogate pair still decodes to its 4-byte character.
    EXPECT_EQ(utf8::path_from_utf16(u"\xD800\xDC41"), "\U00010041");
    EXPECT_EQ(utf8::path_from_utf16(u"\xD800x"), "\uFFFDx") << "other unpaired surrogates stay lossy";
    EXPECT_EQ(utf8::from_utf16(u"\xDCE9"), "\uFFFD") << "text is not a path";
    EXPECT_FALSE(utf8::is_valid("caf\xE9"));
    EXPECT_FALSE(utf8::is_valid("\xE2\x82"));
    EXPECT_TRUE(utf8::is_valid("caf\u00e9 \uFFFD"));
}

// Another program's image is decoded only when its header claims at most 2^25 pixels (the
// RGBA bytes of the shell's own decoding) and at most 16,384 pixels a side.
TEST(ImportedImage, HeaderBoundIsTheShellsDecodingLimit) {
    struct Case {
        std::uint64_t width, height;
        bool fits;
    };
    const Case cases[] = {
        {16'384, 2'048, true},
        {2'048, 16'384, true},
        // 2^25 + 1 = 8,283 x 4,051: one pixel over, each side well within.
        {8'283, 4'051, false},
        {4'051, 8'283, false},
        {16'384, 1, true},
        {16'385, 1, false},
        {1, 16'385, false},
        {std::uint64_t(1) << 32, std::uint64_t(1) << 32, false},
    };
    // 2^32 x 2^32 is 2^64 pixels, which wraps to 0 in 64 bits, yet it must still be refused.
    for (const auto& c : cases)
        EXPECT_EQ(fits_import_limits(ImageSize{c.width, c.height, "image/png"}), c.fits)
            << c.width << " x " << c.height;
}

} // namespace
} // namespace platform::win32
