/*
 * Unit checks of pure helpers: trim_white_space and is_url_text on clipboard text, and
 * scan_code_key with accelerator_text, which turn a stored scan code and modifier flags into an
 * accelerator string that platform::parse_accelerator accepts.
 */
#include <gtest/gtest.h>

#include "quick_nalvo/quick_nalvo.hpp"
#include "shortcut/shortcut.hpp"

namespace {

TEST(ClipboardText, TrimsUnicodeWhiteSpaceAndSpotsWebAddresses) {
    struct Case {
        std::string raw, trimmed;
        bool url;
    } cases[] = {
        {"  https://a.example/x \n", "https://a.example/x", true},
        {"HTTPS://A.EXAMPLE/", "HTTPS://A.EXAMPLE/", false},
        {"http:/", "http:/", false},
        {"http://", "http://", true},
        {"", "", false},
        {" \t\r\n\v\f", "", false},
        // NO-BREAK SPACE, IDEOGRAPHIC SPACE, LINE SEPARATOR and NEL are white space.
        {"\xC2\xA0\xE3\x80\x80http://a\xE2\x80\xA8\xC2\x85", "http://a", true},
        // ZERO WIDTH SPACE is not White_Space and stays.
        {"\xE2\x80\x8Bhttp://a", "\xE2\x80\x8Bhttp://a", false},
        {"caf\xC3\xA9  ", "caf\xC3\xA9", false},
        // Bytes that are not UTF-8 are kept, never dropped or read past.
        {" \xFF x \xC3", "\xFF x \xC3", false},
        {"\x80 ", "\x80", false},
    };
    for (const auto& c : cases) {
        // The URL check runs on the trimmed text, so leading Unicode white space never hides a
        // prefix.
        auto trimmed = nalvo::trim_white_space(c.raw);
        EXPECT_EQ(trimmed, c.trimmed) << c.raw;
        EXPECT_EQ(nalvo::is_url_text(trimmed), c.url) << c.raw;
    }
}

TEST(ScanCodes, EveryKeyOfTheTableAndNoOther) {
    const std::pair<std::uint16_t, const char*> keys[] = {
        {1, "Escape"},
        {2, "1"},
        {11, "0"},
        {12, "-"},
        {13, "="},
        {14, "Backspace"},
        {15, "Tab"},
        {16, "Q"},
        {25, "P"},
        {26, "["},
        {27, "]"},
        {28, "Enter"},
        {30, "A"},
        {38, "L"},
        {39, ";"},
        {40, "'"},
        {41, "`"},
        {43, "\\"},
        {44, "Z"},
        {50, "M"},
        {51, ","},
        {52, "."},
        {53, "/"},
        {57, "Space"},
        {59, "F1"},
        {68, "F10"},
        {87, "F11"},
        {88, "F12"},
        {57416, "ArrowUp"},
        {57419, "ArrowLeft"},
        {57421, "ArrowRight"},
        {57424, "ArrowDown"},
    };
    int with_key = 0;
    // A 32-bit counter lets the loop end after 0xFFFF; a 16-bit one would wrap to 0 and never
    // stop.
    for (std::uint32_t code = 0; code <= 0xFFFF; ++code) {
        auto key = nalvo::scan_code_key(static_cast<std::uint16_t>(code));
        if (key) ++with_key;
        // Every key token must be one the accelerator parser takes.
        if (key) {
            EXPECT_TRUE(platform::parse_accelerator("Ctrl+" + std::string(*key))) << code;
        }
    }
    // The total, 68, must equal the count of mapped codes across the whole 16-bit range, so any
    // key added or lost fails here.
    EXPECT_EQ(with_key, 10 + 4 + 10 + 3 + 9 + 3 + 10 + 1 + 1 + 10 + 2 + 4 + 1);
    for (const auto& [code, token] : keys) EXPECT_EQ(nalvo::scan_code_key(code).value_or("<none>"), token) << code;
    // Codes between or beside mapped ones, and both ends of the range, map to no key.
    for (std::uint16_t code : {0, 0x1D, 0x2A, 0x36, 0x37, 0x38, 0x3A, 0x45, 0x56, 0x59, 0xE047, 0xE049, 0xE01C, 0xFFFF})
        EXPECT_FALSE(nalvo::scan_code_key(code)) << code;
}

TEST(ScanCodes, AcceleratorTextPutsModifiersInFixedOrder) {
    struct Case {
        nalvo::ShortcutConfig config;
        std::string expected;
    } cases[] = {
        {{57, true, false, false, false, ""}, "Ctrl+Space"},
        {{57424, false, true, false, true, ""}, "Shift+Super+ArrowDown"},
        {{30, true, true, true, true, ""}, "Ctrl+Alt+Shift+Super+A"},
        {{88, false, false, false, false, ""}, "F12"},
    };
    // Modifiers always come out as Ctrl, Alt, Shift, Super, whatever the config's field order;
    // shift and meta with 57424 give Shift+Super+ArrowDown.
    for (const auto& c : cases) EXPECT_EQ(nalvo::accelerator_text(c.config).value(), c.expected);
    EXPECT_EQ(nalvo::accelerator_text({29, true, false, false, false, ""}).error(),
              "key code 29 has no known accelerator mapping");
}

} // namespace
