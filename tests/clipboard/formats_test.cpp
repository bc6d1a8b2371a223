// Byte layouts of the clipboard formats, file names, Base64 and the MIME table.
#include <gtest/gtest.h>

#include <cstdio>

#include <platform/utf8.hpp>
#include <platform/win32_clipboard_service.hpp>

#include "clipboard/base64.hpp"
#include "clipboard/mime.hpp"
#include "clipboard_windows/clipboard_win32.hpp"
#include "clipboard_windows/formats.hpp"
#include "clipboard_windows/transfer_io.hpp"

namespace nalvo::clipboard_windows {
namespace {

using namespace std::string_literals;

TEST(HtmlFormat, HeaderOffsetsPointAtTheFragment) {
    // The five header lines with ten-digit offsets take 13 + 22 + 20 + 26 + 24 = 105 bytes, so
    // StartHTML is 105. The 32 opening bytes put the fragment at 137, "abc" ends it at 140, and 32
    // closing bytes end the HTML at 172, before a final NUL that makes 173.
    std::string document = html_format_document("abc");
    EXPECT_EQ(
        document.substr(0, 105),
        "Version:0.9\r\nStartHTML:0000000105\r\nEndHTML:0000000172\r\nStartFragment:0000000137\r\nEndFragment:0000000140\r\n");
    EXPECT_EQ(document.substr(137, 3), "abc");
    EXPECT_EQ(document.size(), 173u);
    EXPECT_EQ(document.back(), '\0');
    EXPECT_EQ(document.substr(105, 32), "<html><body><!--StartFragment-->");
    EXPECT_EQ(html_from_clipboard(document), "abc");
}

// A header of the given lines (each "%d" becomes a 10-digit offset of the fragment's start,
// then of its end) followed by the body, whose fragment is its first three bytes.
std::string with_offsets(std::string start_line, std::string end_line, const std::string& body,
                         const std::string& prefix = "") {
    // Each "%d" grows by 8 when replaced by ten digits: "StartFragment: %d\r\n" (19) and
    // "EndFragment:%d\r\n" (16) give 19 + 16 + 16 = 51, so the fragment spans bytes 51 to 54 of
    // the result.
    std::size_t header = prefix.size() + start_line.size() + end_line.size() + 2 * (10 - 2);
    char start[16], end[16];
    // %010zu pads to the ten digits the length sum assumes.
    std::snprintf(start, sizeof start, "%010zu", header);
    std::snprintf(end, sizeof end, "%010zu", header + 3);
    start_line.replace(start_line.find("%d"), 2, start);
    end_line.replace(end_line.find("%d"), 2, end);
    return prefix + start_line + end_line + body;
}

TEST(HtmlFormat, FragmentOffsetsAndFallback) {
    struct Case {
        const char* name;
        std::string raw;
        std::string html;
    };
    // The parser is expected to accept a space or '+' before the digits and to pass over a key
    // whose value is not a number. When the offsets are absent, past the data, reversed or
    // overflowing, the answer starts at the first '<' (the whole data when there is none) without
    // trailing NULs.
    const Case cases[] = {
        {"space before digits", with_offsets("StartFragment: %d\r\n", "EndFragment:%d\r\n", "<x>abc"), "<x>"},
        {"plus sign", with_offsets("StartFragment:+%d\n", "EndFragment:%d \n", "<y>abc"), "<y>"},
        {"letter after key passed over",
         with_offsets("StartFragment:%d\n", "EndFragment:%d\n", "<z>abc", "StartFragment:x1\n"), "<z>"},
        {"end beyond data", "StartFragment:0\r\nEndFragment:999\r\n<p>x</p>\0\0"s, "<p>x</p>"},
        {"start after end", "StartFragment:9\nEndFragment:3\n<p>", "<p>"},
        {"no angle bracket", "plain\0"s, "plain"},
        {"equal offsets", "StartFragment:5\nEndFragment:5\n", ""},
        {"overflowing number", "StartFragment:99999999999999999999\nEndFragment:1\n<a>", "<a>"},
    };
    for (const auto& c : cases) EXPECT_EQ(html_from_clipboard(c.raw), c.html) << c.name;
    // Spaces before the digits are skipped, a non-numeric value moves on to the next occurrence of
    // the key, and a U+00A0 (bytes C2 A0) is passed over too.
    EXPECT_EQ(html_fragment_offset("StartFragment: 0000000137\r\n", "StartFragment:"), 137u);
    EXPECT_EQ(html_fragment_offset("StartFragment:x\nStartFragment:7\n", "StartFragment:"), 7u);
    EXPECT_EQ(html_fragment_offset("StartFragment:\u00A042\n", "StartFragment:"), 42u);
    EXPECT_FALSE(html_fragment_offset("EndFragment:1\n", "StartFragment:"));
}

TEST(UnicodeText, StopsAtNulAndReplacesLoneSurrogates) {
    // Units are little-endian pairs read up to the first NUL unit; a single byte gives no unit.
    EXPECT_EQ(text_from_unicode_bytes("a\0b\0\0\0c\0d\0"s), "ab");
    EXPECT_EQ(text_from_unicode_bytes("\0\0a\0"s), "");
    EXPECT_EQ(text_from_unicode_bytes("a"), "");
    EXPECT_EQ(text_from_unicode_bytes("a\0b"s), "a");  // odd last byte ignored
    // The bytes 00 D8 are the unit D800, a high surrogate with nothing after it, so it becomes
    // U+FFFD.
    EXPECT_EQ(text_from_unicode_bytes("\x00\xD8x\0"s), "\uFFFDx");
    EXPECT_EQ(encode_utf16z("é"), "\xE9\0\0\0"s);
    // The expected result replaces the byte 0xFF with U+FFFD and ends at the NUL pair.
    EXPECT_EQ(nalvos_from_bytes("{\xFF}\0\0"s), "{\uFFFD}");
}

// Joined texts convert a slice at a time; every slice must decode as the whole text would,
// characters and broken sequences across a slice's edge included.
TEST(UnicodeText, JoinedTextsConvertAsOneText) {
    // 64 KiB slices: ascii is 65535 bytes, so the character after it starts on the last byte of
    // the first slice and continues into the second.
    const std::size_t edge = 64 << 10;
    const std::string ascii(edge - 1, 'a');
    const std::string texts[] = {
        "",
        "plain",
        ascii + "\u00e9\u20ac\U0001F600" + ascii,
        ascii + "\xE2\x82" + "z",                                  // a cut short sequence at the edge
        std::string(edge - 2, 'b') + std::string(9, '\x80') + "c",  // continuation bytes across it
        ascii + "\xF0\x9F\x98\x80" + "\xED\xA0\x80" + "\xC3",     // four bytes across it, a surrogate, an end
    };
    const std::size_t count = std::size(texts);
    for (std::size_t i = 0; i < count; ++i) {
        const std::string& first = texts[i];
        // Each text is joined with the next one, wrapping around, so every text, the empty one
        // included, appears both first and second.
        const std::string& second = texts[(i + 1) % count];
        JoinedText joined{{first, second}, "\n\n"};
        Utf16zText units(joined);
        // Presized to units.size() and filled with 0x55, so any byte the write skips and any wrong
        // length show up in the comparison.
        std::string written(units.size(), '\x55');
        units.write(written.data());
        std::string expected;
        // The expectation is one conversion of the whole joined text plus a NUL unit, written as
        // little-endian bytes.
        for (char16_t unit : platform::utf8::to_utf16(first + "\n\n" + second) + u'\0') {
            expected += static_cast<char>(unit & 0xFF);
            expected += static_cast<char>(unit >> 8);
        }
        EXPECT_TRUE(written == expected) << first.size() << " and " << second.size() << " bytes";
    }
}

TEST(FileList, DropFilesBlockListsWidePaths) {
    std::string block = dropfiles_block({"/a", "/b"});
    // The 20-byte header holds the offset of the list (0x14), an 8-byte point, a zero flag and the
    // wide flag 1.
    EXPECT_EQ(block.substr(0, 20), "\x14\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\x01\0\0\0"s);
    // Each path is NUL-terminated in UTF-16, and one more NUL unit ends the list.
    EXPECT_EQ(block.substr(20), "/\0a\0\0\0/\0b\0\0\0\0\0"s);
}

TEST(Bitmap, TwoPixelsBottomUpInBlueGreenRedAlpha) {
    platform::RgbaImage image{2, 1, {255, 0, 0, 255, 0, 0, 255, 128}};
    std::string dib = platform::win32::dib_from_rgba(image);
    // A 40-byte header plus two 4-byte pixels gives 48.
    ASSERT_EQ(dib.size(), 48u);
    // Red 255, 0, 0, 255 becomes 00 00 FF FF, and blue at alpha 128 becomes FF 00 00 80; with one
    // row, bottom-up order does not move anything.
    EXPECT_EQ(dib.substr(40), "\x00\x00\xFF\xFF\xFF\x00\x00\x80"s);
    auto back = platform::win32::rgba_from_dib(dib);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->rgba, image.rgba);
}

// A packed bitmap's masks follow its 40-byte header and its rows the masks; either cut short
// is refused before a pixel is read.
TEST(Bitmap, APackedBitmapCutInsideItsMasksOrRowsIsRefused) {
    // 1 × 1, 16 bits, BI_BITFIELDS 5-6-5, one row of 4 bytes: white.
    std::string dib = "\x28\0\0\0\x01\0\0\0\x01\0\0\0\x01\0\x10\0\x03\0\0\0"s + std::string(20, '\0') +
                      "\0\xF8\0\0\xE0\x07\0\0\x1F\0\0\0\xFF\xFF\0\0"s;
    auto whole = platform::win32::rgba_from_dib(dib);
    ASSERT_TRUE(whole) << whole.error();
    EXPECT_EQ(whole->rgba, (std::vector<std::uint8_t>{255, 255, 255, 255}));
    // 46 stops halfway through the second mask, and 55 is one byte short of the 4-byte row after
    // the 12 bytes of masks.
    for (std::size_t size : {40 + 6, 40 + 12 + 3}) {
        auto cut = platform::win32::rgba_from_dib(dib.substr(0, size));
        ASSERT_FALSE(cut) << size;
        EXPECT_EQ(cut.error(), "bitmap data is truncated") << size;
    }
}

// A BI_ALPHABITFIELDS bitmap carries four masks after a 40-byte header, the rows after them.
TEST(Bitmap, AlphaBitfieldsAfterA40ByteHeaderCarryTheirAlphaMask) {
    // 2 × 1, 16 bits, masks 4-4-4-4 (red 0F00, green 00F0, blue 000F, alpha F000); the pixels
    // 8F00 (red, alpha 8) and F00F (blue, opaque).
    std::string dib = "\x28\0\0\0\x02\0\0\0\x01\0\0\0\x01\0\x10\0\x06\0\0\0"s + std::string(20, '\0') +
                      "\0\x0F\0\0\xF0\0\0\0\x0F\0\0\0\0\xF0\0\0"s + "\0\x8F\x0F\xF0"s;
    auto decoded = platform::win32::rgba_from_dib(dib);
    ASSERT_TRUE(decoded) << decoded.error();
    // Each 4-bit field is scaled by 17: red F gives 255 and alpha 8 gives 0x88.
    EXPECT_EQ(decoded->rgba, (std::vector<std::uint8_t>{255, 0, 0, 0x88, 0, 0, 255, 255}));
}

std::string repeat(std::string_view text, int times) {
    std::string out;
    for (int i = 0; i < times; ++i) out += text;
    return out;
}

TEST(StagedFileName, SanitizesAsTheWriteStagesIt) {
    struct Case {
        std::string name;
        std::string staged;
    };
    // The cases expect the last path component after '/' or '\', reserved characters and controls
    // (U+0085 and tab) replaced by '_', and device names prefixed with '_'. Outer spaces and dots
    // are trimmed, with "attachment" when nothing is left. Names are cut to 150 characters and 255
    // bytes: 83 three-byte characters plus ".pdf" is 253 bytes, where 84 would be 256.
    const Case cases[] = {
        {"../docs/a?b.txt", "a_b.txt"},
        {"con.txt", "_con.txt"},
        {"LPT9", "_LPT9"},
        {"COM0.txt", "COM0.txt"},
        {" . . ", "attachment"},
        {"dir\\x<y>.png", "x_y_.png"},
        {"  notes.md.  ", "notes.md"},
        {"a\u0085b\tc", "a_b_c"},
        {std::string(200, 'x'), std::string(150, 'x')},
        {std::string(149, 'x') + " y", std::string(149, 'x') + " "},
        // At most 255 bytes, cut at a character boundary, the extension kept.
        {repeat("\u6F22", 100) + ".pdf", repeat("\u6F22", 83) + ".pdf"},
        {repeat("\u6F22", 100), repeat("\u6F22", 85)},
        {repeat("\U0001F600", 70) + ".txt", repeat("\U0001F600", 62) + ".txt"},
    };
    for (const auto& c : cases) EXPECT_EQ(sanitize_clipboard_file_name(c.name), c.staged) << c.name;
}

TEST(Base64, DecodesStrictly) {
    struct Case {
        const char* text;
        const char* bytes;
        const char* error;
    };
    // Errors name a byte value and its offset. 82 is 'R', whose low bits would be dropped by the
    // padding and so must be zero; 32 is a space; 65 is an 'A' after '='.
    const Case cases[] = {
        {"", "", ""},
        {"QQ==", "A", ""},
        {"QUJD", "ABC", ""},
        {"QUI=", "AB", ""},
        {"QQ", "", "Invalid input length: 2"},
        {"QR==", "", "Invalid last symbol 82, offset 1."},
        {"Q Q=", "", "Invalid symbol 32, offset 1."},
        {"QQ=A", "", "Invalid symbol 65, offset 3."},
        {"Q===", "", "Invalid padding"},
    };
    for (const auto& c : cases) {
        auto decoded = clipboard::base64_decode(c.text);
        if (*c.error) {
            ASSERT_FALSE(decoded) << c.text;
            EXPECT_EQ(decoded.error(), c.error) << c.text;
        } else {
            ASSERT_TRUE(decoded) << c.text << ": " << decoded.error();
            EXPECT_EQ(*decoded, c.bytes);
        }
    }
}

TEST(MimeTable, LooksUpExtensionsWithoutCase) {
    // The extension after the last dot is matched without case; no dot, an empty extension or a
    // non-ASCII one gives application/octet-stream.
    EXPECT_EQ(clipboard::mime_for_path("/x/Notes.MD"), "text/markdown");
    EXPECT_EQ(clipboard::mime_for_path("a.png"), "image/png");
    EXPECT_EQ(clipboard::mime_for_path("a.JPG"), "image/jpeg");
    EXPECT_EQ(clipboard::mime_for_path("a.jpeg"), "image/jpeg");
    EXPECT_EQ(clipboard::mime_for_path("a.pdf"), "application/pdf");
    EXPECT_EQ(clipboard::mime_for_path("a.txt"), "text/plain");
    EXPECT_EQ(clipboard::mime_for_path("a.nosuchext"), "application/octet-stream");
    EXPECT_EQ(clipboard::mime_for_path("README"), "application/octet-stream");
    EXPECT_EQ(clipboard::mime_for_path("a."), "application/octet-stream");
    EXPECT_EQ(clipboard::mime_for_path("a.\xFF"), "application/octet-stream");
}

} // namespace
} // namespace nalvo::clipboard_windows
