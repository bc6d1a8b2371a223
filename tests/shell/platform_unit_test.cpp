/*
 * Unit tests for the platform layer: desktop-entry quoting and the XDG autostart file, the launch
 * message codec, shortcut parsing, the external-URL check, the JSON readers, Base64, the poisoning
 * mutex, the command responder, the task pool and the descriptor limits. The JSON tests hold three
 * readers to one another. parse_json_strict and parse_json_document must agree on every text. The
 * fast reader must accept exactly what the full reader keeps without member faults, and must build
 * the same value, checked by expect_same_value. The helpers nested and fast_reader_texts build
 * inputs that several JSON tests share. The descriptor tests find a soft limit with limit_leaving
 * and set it through SoftLimit, whose destructor puts the earlier limits back before the next
 * case.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <span>
#include <stdexcept>
#include <thread>

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <platform/autostart.hpp>
#include <platform/command.hpp>
#include <platform/descriptors.hpp>
#include <platform/json.hpp>
#include <platform/mutex.hpp>
#include <platform/single_instance.hpp>
#include <platform/task_pool.hpp>
#include <platform/url.hpp>

#include "json_reader.hpp"
#include "support/file_bytes.hpp"

namespace {

// A path with no special characters is written bare, and a space makes it quoted. Read through the
// C++ escapes, the expected lines show what goes inside the quotes: a double quote, a dollar sign
// or a backtick gets two backslashes before it, a backslash becomes four, and a percent sign is
// doubled. The --minimized argument after the path is written as it is.
TEST(DesktopEntry, ExecLineQuoting) {
    struct Case {
        std::vector<std::string> argv;
        const char* line;
    } cases[] = {
        {{"/usr/bin/nalvo-desktop", "--minimized"}, "/usr/bin/nalvo-desktop --minimized"},
        {{"/opt/My Apps/nalvo", "--minimized"}, "\"/opt/My Apps/nalvo\" --minimized"},
        {{"/opt/a\"b/nalvo", "--minimized"}, "\"/opt/a\\\\\"b/nalvo\" --minimized"},
        {{"/opt/$HOME/x", "--minimized"}, "\"/opt/\\\\$HOME/x\" --minimized"},
        {{"/opt/back\\slash", "--minimized"}, "\"/opt/back\\\\\\\\slash\" --minimized"},
        {{"/opt/100%/x", "--minimized"}, "\"/opt/100%%/x\" --minimized"},
        {{"/opt/t`ick", "--minimized"}, "\"/opt/t\\\\`ick\" --minimized"},
    };
    for (const auto& c : cases) EXPECT_EQ(platform::desktop_exec_line(c.argv), c.line);
}

// The directory name carries the process id, so two runs of the suite at once do not write the
// same entry. The Exec line is searched with a newline on each side, so it must stand as a whole
// line of the entry, quoted the way desktop_exec_line quotes it.
TEST(DesktopEntry, EnableWritesAnEntryEndingInTheLaunchArguments) {
    auto dir = std::filesystem::temp_directory_path() / ("nalvo-autostart-" + std::to_string(::getpid()));
    platform::XdgAutostart autostart(dir, "com.example.app", "Example", "/opt/Ex ample/app", {"--minimized"});
    ASSERT_TRUE(autostart.enable());
    EXPECT_EQ(autostart.is_enabled(), true);
    std::string text = test_support::file_bytes(autostart.entry_path());
    EXPECT_NE(text.find("\nExec=\"/opt/Ex ample/app\" --minimized\n"), std::string::npos) << text;
    // After disable, is_enabled must report false again. The directory is then removed so nothing
    // of the test stays in the temporary directory.
    ASSERT_TRUE(autostart.disable());
    EXPECT_EQ(autostart.is_enabled(), false);
    std::filesystem::remove_all(dir);
}

// The message carries an empty argument, non-ASCII text and a working directory with a space, and
// each must come back unchanged from the round trip.
TEST(LaunchMessage, RoundTripsAndRefusesTruncation) {
    platform::LaunchMessage message{{"/usr/bin/nalvo", "--native-inbox", "", "ünïcode arg"}, "/home/u/work dir"};
    auto bytes = platform::encode_launch_message(message);
    auto decoded = platform::decode_launch_message(bytes);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->args, message.args);
    EXPECT_EQ(decoded->cwd, message.cwd);
    // Every shorter prefix, the empty one included, must be refused. A message cut anywhere, even
    // inside its last argument, may not decode as a shorter valid one.
    for (std::size_t cut = 0; cut < bytes.size(); ++cut)
        EXPECT_FALSE(platform::decode_launch_message(std::string_view(bytes).substr(0, cut))) << cut;
    // One byte past the end is refused as well, so the decoder needs the input to end exactly
    // where the encoded message ends.
    EXPECT_FALSE(platform::decode_launch_message(bytes + "x"));
}

// to_string writes the modifiers in a fixed order, Ctrl before Shift and Shift before Super, as
// both round trips show. The refused forms are an empty text, a modifier with no key, an unknown
// modifier, an unknown key name, and a plus sign standing as the key.
TEST(Accelerator, ParsesTheShortcutForms) {
    auto parsed = platform::parse_accelerator("Ctrl+Shift+ArrowUp");
    ASSERT_TRUE(parsed);
    EXPECT_TRUE(parsed->ctrl && parsed->shift && !parsed->alt && !parsed->super);
    EXPECT_EQ(parsed->key, "ArrowUp");
    EXPECT_EQ(parsed->to_string(), "Ctrl+Shift+ArrowUp");
    EXPECT_EQ(platform::parse_accelerator("Shift+Super+ArrowDown")->to_string(), "Shift+Super+ArrowDown");
    // A punctuation key such as the comma is kept as its own character.
    EXPECT_EQ(platform::parse_accelerator("Ctrl+,")->key, ",");
    for (const char* bad : {"", "Ctrl+", "Hyper+A", "Ctrl+NoSuchKey", "Ctrl++"})
        EXPECT_FALSE(platform::parse_accelerator(bad)) << bad;
}

// The scheme is matched without regard to case, and non-ASCII text in the path is allowed. http
// and https need a non-empty host after the two slashes. The refused forms include a scheme with
// nothing after it, a query, a fragment, a bare user part or a lone port where the host should be,
// any other scheme, and plain file paths.
TEST(ExternalUrl, OnlyBrowserMailAndPhoneAddresses) {
    for (const char* good : {"https://example.com/a?b", "http://example.com", "HTTPS://EXAMPLE.COM",
                             "Https://example.com", "hTTp://user@example.com:8080/", "MAILTO:a@b.c", "mailto:a@b.c",
                             "tel:+123", "https://example.com/caf\u00e9", "https://example.com/\u00a0x"})
        EXPECT_TRUE(platform::check_external_url(good)) << good;
    for (const char* bad :
         {"file:///etc/passwd", "/usr/bin/xterm", "javascript:alert(1)", "smb://host/share",
          "https:", "HTTPS:", "https://", "https:example.com", "https:///etc/passwd", "https://?q", "https://#x",
          "https://user@/", "https://:443/", "", ":x", "ms-settings:privacy", "C:\\Windows\\system32\\calc.exe"})
        EXPECT_FALSE(platform::check_external_url(bad)) << bad;
}

TEST(ExternalUrl, ControlsAndLineBreaksAnywhereAreRefused) {
    // C0, DEL, C1 (as UTF-8), the Unicode line and paragraph separators, and bytes that are not UTF-8.
    for (std::string inside :
         std::initializer_list<std::string>{"\n", "\r", "\t", std::string(1, '\0'), "\x1f", "\x7f", "\u0080", "\u0085",
                                            "\u009f", "\u2028", "\u2029", "\x85", "\xc2", "\xe2\x80"}) {
        // Each character goes into the path, after a mail address, and into the middle of a host
        // name. The check therefore has to scan the whole text, not only one part of it.
        for (const std::string& url :
             {"https://example.com/" + inside + "x", "mailto:a@b.c" + inside, "https://exa" + inside + "mple.com"})
            EXPECT_FALSE(platform::check_external_url(url)) << ::testing::PrintToString(url);
    }
}

// Builds depth copies of open, then inner, then depth copies of close. nested(2) gives [[]], and
// nested(2) with the opener {"a": , the closer } and the inner 1 gives {"a":{"a":1}}.
std::string nested(std::size_t depth, std::string_view open = "[", std::string_view close = "]",
                   std::string_view inner = "") {
    std::string text;
    // The exact length is reserved up front, which matters most for the million-level case: two
    // million bytes appended one piece at a time.
    text.reserve(depth * (open.size() + close.size()) + inner.size());
    for (std::size_t i = 0; i < depth; ++i) text += open;
    text += inner;
    for (std::size_t i = 0; i < depth; ++i) text += close;
    return text;
}

// Each {"a": opener counts one level and each {"a":[ opener counts two. So 256 of the latter reach
// exactly 512 levels, and 257 reach 514. A million levels must be refused with the same message as
// 513.
TEST(Json, StrictParseBoundsTheDepth) {
    const std::string refused = "JSON nested deeper than 512 levels";
    struct Case {
        std::string text;
        bool parses;
    } cases[] = {
        {nested(512), true},
        {nested(513), false},
        {nested(1'000'000), false},
        {nested(512, "{\"a\":", "}", "1"), true},
        {nested(513, "{\"a\":", "}", "1"), false},
        {nested(256, "{\"a\":[", "]}"), true},
        {nested(257, "{\"a\":[", "]}"), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text.size());
        auto parsed = platform::parse_json_strict(c.text);
        EXPECT_EQ(parsed.has_value(), c.parses) << (parsed ? "" : parsed.error());
        // The message is checked only when both the case and the parser refuse, so a wrong
        // acceptance is reported once, by the check above.
        if (!c.parses && !parsed) {
            EXPECT_EQ(parsed.error(), refused);
        }
        // parse_json_document must accept and refuse the same depths as the strict parser.
        auto document = platform::parse_json_document(c.text);
        EXPECT_EQ(document.has_value(), c.parses);
        // What parses can be written and copied again: the walkers are safe at the limit.
        if (parsed) {
            // A copy and a dump of a value 512 levels deep must both finish. The dump is as long
            // as the text because these texts hold no spaces and are written back compactly.
            auto copy = *parsed;
            EXPECT_EQ(platform::dump_json(copy).size(), c.text.size());
        }
    }
}

// A repeated key is refused at whatever depth it sits. The same key in sibling objects, or at two
// different levels, is not a repeat. Faults other than repeats, such as trailing text or a number
// too large for a double, come back in the error text of the JSON library underneath.
TEST(Json, StrictParseRefusesRepeatedKeys) {
    struct Case {
        std::string text;
        const char* error;  // null: parses
    } cases[] = {
        {R"({"a":1,"b":{"a":2}})", nullptr},
        {R"({"a":1,"a":2})", "duplicate field `a`"},
        {R"({"o":{"k":1,"k":1}})", "duplicate field `k`"},
        {R"([{"k":1},{"k":1}])", nullptr},
        {R"([{"x":[{"k":1,"j":2,"k":3}]}])", "duplicate field `k`"},
        {R"({"":1,"":2})", "duplicate field ``"},
        {R"({"a":1} x)",
         "[json.exception.parse_error.101] parse error at line 1, column 9: syntax error while parsing value - invalid literal; last read: '1} x'; expected end of input"},
        {"1e999", "[json.exception.out_of_range.406] number overflow parsing '1e999'"},
    };
    for (const auto& c : cases) {
        auto parsed = platform::parse_json_strict(c.text);
        if (!c.error) {
            ASSERT_TRUE(parsed) << c.text << ": " << parsed.error();
            // An accepted text must build the same value as the library's own parse.
            EXPECT_EQ(*parsed, platform::Json::parse(c.text)) << c.text;
        } else {
            ASSERT_FALSE(parsed) << c.text;
            EXPECT_EQ(parsed.error(), c.error) << c.text;
        }
    }
    // Members are written back in the order they were read, b before a, not sorted by key.
    EXPECT_EQ(platform::dump_json(platform::Json::parse(R"({"b":1,"a":[true,null]})")), R"({"b":1,"a":[true,null]})");
}

TEST(Json, LargeObjectsKeepTheirOrderAndTheirRepeatsAreFound) {
    // Past the few members that are compared one by one, keys are found through the table.
    for (std::size_t count : {16u, 17u, 100'000u}) {
        SCOPED_TRACE(count);
        std::string text = "{";
        for (std::size_t i = 0; i < count; ++i)
            text += (i ? ",\"" : "\"") + std::to_string(count - i) + "\":" + std::to_string(i);
        auto parsed = platform::parse_json_strict(text + "}");
        ASSERT_TRUE(parsed) << parsed.error();
        ASSERT_EQ(parsed->size(), count);
        EXPECT_EQ(parsed->begin().key(), std::to_string(count));
        EXPECT_EQ((--parsed->end()).key(), "1");
        EXPECT_EQ((--parsed->end()).value(), count - 1);
        // A repeat of the last key "1", of one in the middle, and of the first key is each
        // appended in turn. Each must be found, with its own name in the error.
        for (std::size_t repeat : {std::size_t(1), count / 2, count}) {
            auto again = platform::parse_json_strict(text + ",\"" + std::to_string(repeat) + "\":0}");
            ASSERT_FALSE(again) << repeat;
            EXPECT_EQ(again.error(), "duplicate field `" + std::to_string(repeat) + "`");
        }
    }
}

// parse_json_document keeps a document whose repeats sit inside a top-level member. It keeps the
// first of the repeated members, drops the later one, and records the fault under that top-level
// member's name. A repeat in the top-level object itself, one inside a top-level array, or text
// after the value refuses the whole document.
TEST(Json, DocumentFaultsOnlyTheMemberThatHoldsARepeat) {
    struct Case {
        const char* text;
        const char* value;                               // the document as kept; null: refused
        std::map<std::string, std::string, std::less<>> faults;
    } cases[] = {
        {R"({"content":{"items":[],"items":[1]},"ok":{"items":[]}})",
         R"({"content":{"items":[]},"ok":{"items":[]}})",
         {{"content", "duplicate field `items`"}}},
        {R"({"a":[{"k":1,"k":2},{"j":{"x":1,"x":2}}],"b":{"y":1,"y":1}})",
         R"({"a":[{"k":1},{"j":{"x":1}}],"b":{"y":1}})",
         {{"a", "duplicate field `k`"}, {"b", "duplicate field `y`"}}},
        {R"({"a":{"k":{"m":1},"k":{"m":2,"m":3}}})", R"({"a":{"k":{"m":1}}})", {{"a", "duplicate field `k`"}}},
        // Only the repeat is dropped: the members after it stay.
        {R"({"a":{"k":1,"k":2,"z":3}})", R"({"a":{"k":1,"z":3}})", {{"a", "duplicate field `k`"}}},
        {R"({"a":1,"a":2})", nullptr, {}},
        {R"([{"k":1,"k":2}])", nullptr, {}},
        {R"({"a":{"k":1,"k":2}} x)", nullptr, {}},
    };
    for (const auto& c : cases) {
        auto document = platform::parse_json_document(c.text);
        if (!c.value) {
            EXPECT_FALSE(document) << c.text;
            continue;
        }
        ASSERT_TRUE(document) << c.text << ": " << document.error();
        EXPECT_EQ(platform::dump_json(document->value), c.value);
        EXPECT_EQ(document->member_faults, c.faults) << c.text;
        // Every document kept here is still refused by the strict parser.
        EXPECT_FALSE(platform::parse_json_strict(c.text)) << c.text;
    }
}

// The classes a JSON conformance suite checks, each with the outcome RFC 8259 gives it; the
// byte order mark is the one liberty, skipped at the start as the RFC allows.
TEST(Json, StrictParseAcceptsOnlyTheGrammar) {
    using namespace std::string_literals;
    // The number group shows how numbers are kept. Integers keep their form up to the unsigned
    // 64-bit maximum and become doubles one past it. -0 is written as 0 while -0.0 keeps its sign.
    // 1e-400 underflows to 0.0, but -1e999 overflows and is refused.
    struct Case {
        const char* group;
        std::string text;
        const char* kept;             // the value as written again; null: refused
        const char* error = nullptr;  // when set, the refusal's text
    } cases[] = {
        {"trailing", "{\"a\":1}\0{\"b\":2}"s, nullptr, "unexpected NUL byte at offset 7 after the JSON value"},
        {"trailing", "123\0xyz"s, nullptr, "unexpected NUL byte at offset 3 after the JSON value"},
        {"trailing", "[] \0"s, nullptr, "unexpected NUL byte at offset 3 after the JSON value"},
        {"trailing", "\"a\"\n\0\n"s, nullptr, "unexpected NUL byte at offset 4 after the JSON value"},
        {"trailing", "{\"a\":1} x", nullptr},
        {"trailing", "[][]", nullptr},
        {"trailing", "1 2", nullptr},
        {"trailing", "[]\f", nullptr},
        {"trailing", "[]\xc2\xa0", nullptr},
        {"trailing", " \t\r\n[] \t\r\n", "[]"},
        {"nul", "\0[]"s, nullptr},
        {"nul", "\0"s, nullptr},
        {"nul", "[1,\0 2]"s, nullptr},
        {"nul", "tr\0ue"s, nullptr},
        {"empty", "", nullptr},
        {"empty", " \n", nullptr},
        {"control", "\"a\0b\""s, nullptr},
        {"control", "\"\x01\"", nullptr},
        {"control", "\"\x1f\"", nullptr},
        {"control", "\"\t\"", nullptr},
        {"control", "\"\n\"", nullptr},
        {"control", R"("\u0000\u001f")", R"("\u0000\u001f")"},
        {"control", "\"\x7f\"", "\"\x7f\""},
        {"escape", R"("\/\b\f\n\r\t\"\\")", R"("/\b\f\n\r\t\"\\")"},
        {"escape", R"("\x41")", nullptr},
        {"escape", R"("\'")", nullptr},
        {"escape", R"("\U0041")", nullptr},
        {"escape", R"("\u00e")", nullptr},
        {"escape", R"("abc)", nullptr},
        {"number", "[0,-0,-0.0,1.5e3,-2.25E-3,1E+2,1e-400]", "[0,0,-0.0,1500.0,-0.00225,100.0,0.0]"},
        {"number", "[18446744073709551615,-9223372036854775808,18446744073709551616]",
         "[18446744073709551615,-9223372036854775808,1.8446744073709552e+19]"},
        {"number", "01", nullptr},
        {"number", "-01", nullptr},
        {"number", "+1", nullptr},
        {"number", ".5", nullptr},
        {"number", "1.", nullptr},
        {"number", "1.e3", nullptr},
        {"number", "1e", nullptr},
        {"number", "1e+", nullptr},
        {"number", "-", nullptr},
        {"number", "- 1", nullptr},
        {"number", "0x10", nullptr},
        {"number", "NaN", nullptr},
        {"number", "-Infinity", nullptr},
        {"number", "-1e999", nullptr},
        {"surrogate", R"(["\ud83d\ude00","\uD83D\uDE00"])", "[\"\xf0\x9f\x98\x80\",\"\xf0\x9f\x98\x80\"]"},
        {"surrogate", R"("\ud83d")", nullptr},
        {"surrogate", R"("\ude00")", nullptr},
        {"surrogate", R"("\ud83dx")", nullptr},
        {"surrogate", R"("\ud83d\u0041")", nullptr},
        {"surrogate", R"("\ud83d\ud83d")", nullptr},
        {"surrogate", R"("\ude00\ud83d")", nullptr},
        {"surrogate", "\"\xed\xa0\xbd\xed\xb8\x80\"", nullptr},
        {"utf-8", "\"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\xef\xbf\xbf\xf4\x8f\xbf\xbf\"",
         "\"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\xef\xbf\xbf\xf4\x8f\xbf\xbf\""},
        {"utf-8", "\"\xc0\xaf\"", nullptr},
        {"utf-8", "\"\xc1\xbf\"", nullptr},
        {"utf-8", "\"\xe0\x80\xaf\"", nullptr},
        {"utf-8", "\"\xe0\x9f\xbf\"", nullptr},
        {"utf-8", "\"\xf0\x80\x80\xaf\"", nullptr},
        {"utf-8", "\"\xf0\x8f\xbf\xbf\"", nullptr},
        {"utf-8", "\"\xf4\x90\x80\x80\"", nullptr},
        {"utf-8", "\"\xf5\x80\x80\x80\"", nullptr},
        {"utf-8", "\"\x80\"", nullptr},
        {"utf-8", "\"\xe2\x82\"", nullptr},
        {"utf-8", "\"\xc3\"", nullptr},
        {"utf-8", "\"\xff\"", nullptr},
        {"utf-8", "[\xff]", nullptr},
        {"bom", "\xef\xbb\xbf{\"a\":1}", "{\"a\":1}"},
        {"bom", "\xef\xbb\xbf \n[]", "[]"},
        {"bom", "\"\xef\xbb\xbf\"", "\"\xef\xbb\xbf\""},
        {"bom", "\xef\xbb\xbf", nullptr},
        {"bom", "\xef\xbb{}", nullptr},
        {"bom", " \xef\xbb\xbf{}", nullptr},
        {"bom", "{}\xef\xbb\xbf", nullptr},
        {"bom", "\xef\xbb\xbf\xef\xbb\xbf{}", nullptr},
        {"bom", "\xff\xfe{}", nullptr},
        {"bom", "\xfe\xff{}", nullptr},
        {"structure", R"({"a":[true,false,null,{}]})", R"({"a":[true,false,null,{}]})"},
        {"structure", "[1,]", nullptr},
        {"structure", R"({"a":1,})", nullptr},
        {"structure", "[,1]", nullptr},
        {"structure", R"({"a"})", nullptr},
        {"structure", "{a:1}", nullptr},
        {"structure", "{'a':1}", nullptr},
        {"structure", "[1 2]", nullptr},
        {"structure", R"({"a":1)", nullptr},
        {"structure", "]", nullptr},
        {"structure", "/**/1", nullptr},
        {"structure", "1//", nullptr},
        {"structure", "True", nullptr},
        {"structure", "nulll", nullptr},
    };
    // Both readers run on each text. An accepted text must dump to the kept form, and the document
    // must hold the strict value. A refused text must be refused by both, with the named error
    // text where the case gives one.
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.group) + ": " + ::testing::PrintToString(c.text));
        auto parsed = platform::parse_json_strict(c.text);
        auto document = platform::parse_json_document(c.text);
        if (c.kept) {
            ASSERT_TRUE(parsed) << parsed.error();
            EXPECT_EQ(platform::dump_json(*parsed), c.kept);
            ASSERT_TRUE(document) << document.error();
            EXPECT_EQ(document->value, *parsed);
        } else {
            // The streamed message is built only when the expectation fails, that is when parsed
            // holds a value, so *parsed is never taken from an error.
            EXPECT_FALSE(parsed) << platform::dump_json(*parsed);
            EXPECT_FALSE(document);
            if (c.error && !parsed) {
                EXPECT_EQ(parsed.error(), c.error);
            }
        }
    }
}

// The same value, down to the type of every number and the sign of a zero.
void expect_same_value(const platform::Json& fast, const platform::Json& full, const std::string& at = "") {
    // Walks both values together, and the first failed assertion ends only this call of the walk.
    // at names the place as a path of keys and indexes, such as /a/0.
    ASSERT_EQ(fast.type(), full.type()) << at;
    if (fast.is_object()) {
        ASSERT_EQ(fast.size(), full.size()) << at;
        // The sizes are equal at this point, so b reaches the end together with a. Keys are
        // compared pairwise in order, so member order counts too.
        for (auto a = fast.begin(), b = full.begin(); a != fast.end(); ++a, ++b) {
            ASSERT_EQ(a.key(), b.key()) << at;
            expect_same_value(*a, *b, at + "/" + a.key());
        }
    } else if (fast.is_array()) {
        ASSERT_EQ(fast.size(), full.size()) << at;
        for (std::size_t i = 0; i < fast.size(); ++i) expect_same_value(fast[i], full[i], at + "/" + std::to_string(i));
    } else {
        // Leaves are compared by their dumps, which tell -0.0 from 0.0 and an integer from a
        // double of the same value.
        EXPECT_EQ(fast.dump(), full.dump()) << at;
    }
}

// The forms where two readers may part: number types and ranges, escapes, UTF-8 at each
// length, the key table of large objects, the limits.
std::vector<std::string> fast_reader_texts() {
    using namespace std::string_literals;
    // Forty members with keys 0 to 39, more than the sixteen or seventeen the large-object test
    // probes, so the repeats of 39 and 0 added below are looked up among many keys.
    std::string wide = "{";
    for (int i = 0; i < 40; ++i) wide += (i ? ",\"" : "\"") + std::to_string(i) + "\":[" + std::to_string(i) + "]";
    // Valid and refused forms sit side by side, so the fast reader is checked on what it must turn
    // down as well as on what it must build. The 400 zeros make a number too small for a double.
    std::string texts[] = {
        "[0,-0,-0.0,0.0,1,-1,18446744073709551615,18446744073709551616,-9223372036854775808,"
        "-9223372036854775809,99999999999999999999999,-99999999999999999999]",
        "[1.5,1e3,1E+3,-2.25e-3,1.7976931348623157e308,2.2250738585072014e-308,0.1,3.141592653589793238462643383]",
        // 16 digits past 2^53: rounded to a double, then divided, they would be rounded twice.
        "[970292.0128185067,-970292.0128185067]",
        "[4.9e-324,2.4703282292062328e-324,2.4703282292062327e-324,1e-400,-1e-400,0." + std::string(400, '0') + "1]",
        "1e999",
        "-1e999",
        "[1e309]",
        "1.",
        "01",
        "-",
        "[1e]",
        "[1e+]",
        "1.5e3x",
        "[1true]",
        R"(["","a","\"\\\/\b\f\n\r\t","\u0041\u00e9\u20ac\ud83d\ude00\uD83D\uDE00","\u0000"])",
        "\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80 \xef\xbf\xbf \xf4\x8f\xbf\xbf \x7f\"",
        "\"" + std::string(100, 'x') + "\\n" + std::string(100, 'y') + "\xc3\xa9\"",
        R"("\ud83d")",
        R"("\ude00")",
        R"("\ud83d\u0041")",
        R"("\u00e")",
        R"("\x41")",
        "\"\x1f\"",
        "\"\t\"",
        "\"\xc0\xaf\"",
        "\"\xe0\x9f\xbf\"",
        "\"\xed\xa0\x80\"",
        "\"\xf0\x8f\xbf\xbf\"",
        "\"\xf4\x90\x80\x80\"",
        "\"\xc3\"",
        "\"\x80\"",
        "\"abc",
        R"({"a":{"b":[true,false,null,{}],"c":[]},"d":""})",
        " \t\r\n{ \"a\" : [ 1 , 2 ] } \n",
        "\xef\xbb\xbf[1]",
        "\xef\xbb[1]",
        "{}\xef\xbb\xbf",
        "",
        " ",
        "[1,]",
        "{\"a\":1,}",
        "[,1]",
        "{\"a\"}",
        "{a:1}",
        "[1 2]",
        "nulll",
        "tru",
        "[]]",
        "{}}",
        "[] \0"s,
        "[\0]"s,
        "\0"s,
        "\"a\0b\""s,
        wide + "}",
        wide + ",\"39\":0}",
        wide + ",\"0\":0}",
        R"({"a":1,"a":2})",
        R"({"a":1,"\u0061":2})",
        R"({"\u0061":1,"a":2})",
        R"({"o":{"k":1,"j":2,"k":3}})",
        R"([{"k":1},{"k":1}])",
        R"({"a":{"k":1,"k":2,"z":3}})",
        nested(512),
        nested(513),
        nested(512, "{\"a\":", "}", "1"),
        nested(513, "{\"a\":", "}", "1"),
    };
    return {std::begin(texts), std::end(texts)};
}

// Texts take the fast reader when the full one would take them without a fault, and it builds
// what the full one builds.
TEST(Json, FastReaderTakesAndBuildsWhatTheFullReaderDoes) {
    for (const auto& text : fast_reader_texts()) {
        SCOPED_TRACE(::testing::PrintToString(text.substr(0, 120)));
        auto fast = platform::json_reader::read_fast(text);
        auto full = platform::json_reader::read_full(text, true);
        // The fast reader may take only what the full reader reads whole. A text that the full
        // reader keeps with member faults must be refused by the fast one.
        bool taken = full && full->member_faults.empty();
        ASSERT_EQ(fast.has_value(), taken) << (full ? "" : full.error());
        // The values are compared only when both readers accepted.
        if (fast) expect_same_value(*fast, full->value);
    }
}

// A large container is cut at its commas and its pieces read side by side: cut anywhere, on
// one thread or several, the reader takes the texts and builds the values it does whole. The
// texts put cuts where a wrong reading of the structure would show: after strings that end
// in escapes at every place in a block of the structural pass, between a key and its repeat,
// before a fault, inside the depth limit.
TEST(Json, FastReaderCutIntoPiecesReadsAsWhole) {
    std::vector<std::string> texts;
    std::string records = "[";
    for (int i = 0; i < 120; ++i)
        records += (i ? "," : "") + std::string(R"({"name":"item )") + std::to_string(i) + R"(","size":)" +
                   std::to_string(i * 7) + R"(,"ratio":)" + std::to_string(i) + R"(.25,"tags":["a",[],{}],"ok":)" +
                   (i % 2 ? "true" : "false") + R"(,"note":null,"text":"caf\u00e9 \"q\" \\"})";
    // Members k0 to k119. The texts below repeat k0 and k119 at the end, put k60 at the front, and
    // write k0 as an escape, so a repeat can land in a different piece from its first occurrence.
    std::string members = "{";
    for (int i = 0; i < 120; ++i) members += (i ? ",\"k" : "\"k") + std::to_string(i) + "\":" + std::to_string(i);
    // The broken forms put a fault after a hundred and twenty good records: a close too many, a
    // trailing comma, a bad literal, a byte that is not UTF-8, and a repeat inside member a.
    texts.insert(texts.end(), {
                                  records + "]",
                                  " { \"id\" : 1 , \"items\" : " + records + "] , \"more\" : [ 1 , 2 ] } ",
                                  records + "]]",
                                  records + ",]",
                                  records + ",tru]",
                                  records + ",\"\xff\"]",
                                  records + "," + nested(511) + "]",         // 512 levels
                                  records + "," + nested(512) + "]",         // 513
                                  "[" + records + "," + nested(510) + "]]",  // 512
                                  "[" + records + "," + nested(511) + "]]",  // 513
                                  members + "}",
                                  members + ",\"k0\":0}",
                                  members + ",\"k119\":0}",
                                  "{\"k60\":0," + members.substr(1) + "}",
                                  members + ",\"k\\u0030\":0}",
                                  members + ",\"a\":{\"k\":1,\"k\":2}}",
                              });
    // The forms of the other readings, and strings that end in one to four backslashes, escaped
    // or escaping their quote, at every offset of a block: cut at every comma on one thread,
    // where a string read as structure would show.
    std::size_t shared = texts.size();
    for (auto& text : fast_reader_texts()) texts.push_back(std::move(text));
    // pad moves the strings across seventy offsets, more than one 64-byte block. An odd run of
    // backslashes escapes a quote, so two quotes follow it and the second one closes the string.
    // An even run escapes itself, and one quote closes. For example, run 1 gives some y's, one
    // backslash and two quotes.
    for (int pad = 0; pad < 70; ++pad) {
        std::string text = "[\"" + std::string(pad, 'x') + "\",";
        for (int run = 1; run <= 4; ++run)
            text += "\"" + std::string(pad % 7, 'y') + std::string(run, '\\') + (run % 2 ? "\"\"" : "\"") + ",[1,{}],";
        texts.push_back(text + "2]");
    }
    // Each sharing gives the piece size in bytes, then the thread count. The one-byte pieces cut
    // at every comma, and the same cuts spread over three threads must read the same.
    const platform::json_reader::FastSharing sharings[] = {{1, 1}, {1, 3}, {40, 2}, {700, 3}};
    for (std::size_t i = 0; i < texts.size(); ++i) {
        const auto& text = texts[i];
        SCOPED_TRACE(::testing::PrintToString(text.substr(0, 120)));
        // {0, 1} is the reading that the cut readings are held to, and it must first agree with
        // the full reader on acceptance.
        auto whole = platform::json_reader::read_fast(text, {0, 1});
        auto full = platform::json_reader::read_full(text, true);
        ASSERT_EQ(whole.has_value(), full && full->member_faults.empty()) << (full ? "" : full.error());
        for (auto sharing : i < shared ? std::span(sharings) : std::span(sharings, 1)) {
            SCOPED_TRACE(std::to_string(sharing.piece_bytes) + " bytes a piece, " + std::to_string(sharing.threads) +
                         " threads");
            auto cut = platform::json_reader::read_fast(text, sharing);
            ASSERT_EQ(cut.has_value(), whole.has_value());
            if (cut) expect_same_value(*cut, *whole);
        }
    }
}

// The first pass holds the depth limit itself: the open containers are kept in an array of the
// limit's size, which one level more would overrun. The deepest bracket at every place of a
// 64-byte block, the limit reached twice in a row, brackets in strings, closes and commas
// outside every container.
TEST(Json, FastReaderOutlineStopsAtTheDepthLimit) {
    using platform::kMaxJsonDepth;
    // A container's count is its commas plus one, so a chain of nested arrays whose innermost one
    // is empty counts one for each level.
    auto ones = [](std::size_t n) { return std::vector<std::uint32_t>(n, 1); };
    // Two limits' worth, one after the other: the outer container counts two elements.
    auto twice = ones(2 * kMaxJsonDepth - 1);
    // "[" + nested(511) + "," + nested(511) + "]" opens 1 + 511 + 511 = 1023 containers. The outer
    // one holds two elements and comes first, since counts are listed in the order the containers
    // open.
    twice.front() = 2;
    struct Case {
        std::string text;
        std::optional<std::vector<std::uint32_t>> counts;
    };
    // Unclosed brackets up to the limit still give counts, so reaching the limit is what stops the
    // pass, not a missing close. A close or a comma outside any container gives no counts.
    std::vector<Case> cases = {
        {nested(kMaxJsonDepth), ones(kMaxJsonDepth)},
        {nested(kMaxJsonDepth + 1), std::nullopt},
        {std::string(kMaxJsonDepth, '['), ones(kMaxJsonDepth)},
        {std::string(kMaxJsonDepth + 1, '['), std::nullopt},
        {nested(kMaxJsonDepth / 2, "{\"a\":[", "]}"), ones(kMaxJsonDepth)},
        {nested(kMaxJsonDepth / 2 + 1, "{\"a\":[", "]}"), std::nullopt},
        {"[" + nested(kMaxJsonDepth - 1) + "," + nested(kMaxJsonDepth - 1) + "]", twice},
        {"[\"[[{\",\"]\\\"\"]", std::vector<std::uint32_t>{2}},
        {"]", std::nullopt},
        {"[]]", std::nullopt},
        {"1,2", std::nullopt},
    };
    // pad moves the deepest bracket through each of the 64 places of a block.
    for (std::size_t pad = 0; pad < 64; ++pad) {
        cases.push_back({std::string(pad, ' ') + nested(kMaxJsonDepth), ones(kMaxJsonDepth)});
        cases.push_back({std::string(pad, ' ') + nested(kMaxJsonDepth + 1), std::nullopt});
    }
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.text.substr(0, 80)) + ", " + std::to_string(c.text.size()) + " bytes");
        EXPECT_EQ(platform::json_reader::outline_counts(c.text), c.counts);
    }
}

// The address space this process has mapped.
std::size_t address_space_in_use() {
    std::size_t pages = 0;
    // The first number in /proc/self/statm is the total size of the process's mappings, in pages.
    std::ifstream("/proc/self/statm") >> pages;
    return pages * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

// The container that is cut into pieces gets its storage before its elements are read: as many
// as its commas count, but never more than the text left could hold. "[" and 32 Mi commas count
// 512 MiB of elements; within an address space of 128 MiB more than the text's, the reader must
// refuse them without running out.
TEST(Json, FastReaderSizesACutContainerByTheTextLeft) {
    const std::string text = "[" + std::string(32 << 20, ',');
    // The address-space limit is set in a forked child, so it cannot hold back the test process.
    // _exit ends the child without running the exit handlers it inherited.
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        int code = 2;
        rlimit limit{};
        // The text was built before fork, so it already counts in the space in use. The 128 MiB on
        // top is far less than the 512 MiB of elements the commas would count.
        limit.rlim_cur = limit.rlim_max = address_space_in_use() + (128 << 20);
        if (::setrlimit(RLIMIT_AS, &limit) == 0) {
            try {
                // The text uses 64 KiB pieces on one thread. It holds no values between its
                // commas, so refusing it, exit code 0, is the only passing outcome.
                code = platform::json_reader::read_fast(text, {64 << 10, 1}) ? 1 : 0;
            } catch (const std::bad_alloc&) {
                code = 3;
            }
        }
        ::_exit(code);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // A crash, or a kill by the kernel, shows up here as a signal rather than an exit code.
    ASSERT_TRUE(WIFEXITED(status)) << "the reader ended by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1: taken, 2: no limit set, 3: out of memory";
}

// The standard's examples, one of each length of the last group, and every byte value in each
// place of a group. The examples are views cut from one longer text, as a caller's may be: the
// bytes after a view are not its own.
TEST(Base64, EncodesAsTheStandardsExamples) {
    // Each case is a view into "foobar", so an encoder that read past a view's end would pick up
    // the next letters. The last case ends in a NUL byte and is given with its length, so the view
    // keeps it.
    const std::string_view standard = "foobar";
    const std::pair<std::string_view, std::string> cases[] = {
        {standard.substr(0, 0), ""},
        {standard.substr(0, 1), "Zg=="},
        {standard.substr(0, 2), "Zm8="},
        {standard.substr(0, 3), "Zm9v"},
        {standard.substr(0, 4), "Zm9vYg=="},
        {standard.substr(0, 5), "Zm9vYmE="},
        {standard, "Zm9vYmFy"},
        {std::string_view("\xff\xfe\xfd\0", 4), "//79AA=="},
    };
    for (const auto& [bytes, text] : cases) EXPECT_EQ(platform::base64_encode(bytes), text) << bytes;
    // Each byte value is put at each of the three places of a group, with 0x55 around it. Three
    // bytes must always make four symbols and decode back to the same bytes.
    for (int byte = 0; byte < 256; ++byte)
        for (int place = 0; place < 3; ++place) {
            std::string bytes(3, '\x55');
            bytes[place] = static_cast<char>(byte);
            auto text = platform::base64_encode(bytes);
            ASSERT_EQ(text.size(), 4u);
            EXPECT_EQ(platform::base64_decode(text).value_or(""), bytes) << byte << " at " << place;
        }
}

TEST(Base64, DecodesEveryLengthAndNamesAFaultInAnyGroup) {
    std::string bytes;
    // Lengths 0 to 199 cover all three remainders of the last group, with byte values spread by
    // the multiplier 151.
    for (int n = 0; n < 200; ++n) {
        auto decoded = platform::base64_decode(platform::base64_encode(bytes));
        ASSERT_TRUE(decoded) << n << ": " << decoded.error();
        EXPECT_EQ(*decoded, bytes) << n;
        bytes += static_cast<char>(n * 151 + 7);
    }
    // Offsets count from zero in the text. After padding, the next symbol is named rather than the
    // padding: in QUJD=UJD it is the U at offset 5. A last symbol whose unused bits are not zero
    // is reported apart, as with R in QR== or J in QUJ=. A bad symbol is named before the length
    // is judged, as the 11-symbol text with - shows. The long texts put the bad symbol far into
    // the text and at its start.
    struct Case {
        std::string text;
        const char* error;
    } cases[] = {
        {"QUJD QUJD", "Invalid symbol 32, offset 4."},
        {"QUJD\x80UJDQUJD", "Invalid symbol 128, offset 4."},
        {std::string("QUJD\0UJD", 8), "Invalid symbol 0, offset 4."},
        {"QUJD=UJD", "Invalid symbol 85, offset 5."},
        {"QQ==QUJD", "Invalid symbol 81, offset 4."},
        {"QUJDQUJDQ=JD", "Invalid symbol 74, offset 10."},
        {"QUJDQUJDQR==", "Invalid last symbol 82, offset 9."},
        {"QUJDQUJ=", "Invalid last symbol 74, offset 6."},
        {"QUJDQUJDQUJ", "Invalid input length: 11"},
        {"QUJDQUJ-QUJ", "Invalid symbol 45, offset 7."},
        {"QUJDQUJD====", "Invalid padding"},
        {std::string(4000, 'Q') + "QUJ_", "Invalid symbol 95, offset 4003."},
        {"_" + std::string(4003, 'Q'), "Invalid symbol 95, offset 0."},
    };
    for (const auto& c : cases) {
        auto decoded = platform::base64_decode(c.text);
        ASSERT_FALSE(decoded) << c.text;
        EXPECT_EQ(decoded.error(), c.error) << c.text;
    }
}

// A guard destroyed while an exception passes through it poisons the mutex. Afterwards lock
// returns an empty result and try_lock reports poisoned, even though the value was written before
// the throw.
TEST(Mutex, BreaksWhenAHolderFails) {
    platform::Mutex<int> mutex(1);
    try {
        auto guard = mutex.lock();
        ASSERT_TRUE(guard);
        **guard = 2;
        throw std::runtime_error("inside");
    } catch (const std::runtime_error&) {
    }
    EXPECT_TRUE(mutex.is_poisoned());
    EXPECT_FALSE(mutex.lock());
    EXPECT_EQ(mutex.try_lock().first, platform::Mutex<int>::TryState::poisoned);
    platform::Mutex<int> healthy(3);
    {
        auto guard = healthy.lock();
        // try_lock on a mutex held by this same thread reports busy instead of blocking.
        EXPECT_EQ(healthy.try_lock().first, platform::Mutex<int>::TryState::busy);
    }
    // Once the guard's scope ends, the lock is free again.
    EXPECT_EQ(healthy.try_lock().first, platform::Mutex<int>::TryState::acquired);
}

// A Responder passes on only its first answer, so the reject after resolve is dropped. One
// destroyed without answering sends an error carrying kUnansweredCommand, which is why the second
// responder still gives an answer.
TEST(Responder, AnswersOnceAndRejectsWhenDropped) {
    std::vector<platform::CommandAnswer> answers;
    {
        platform::Responder responder([&](platform::CommandAnswer a) { answers.push_back(std::move(a)); });
        responder.resolve(1);
        responder.reject("second");
    }
    {
        platform::Responder dropped([&](platform::CommandAnswer a) { answers.push_back(std::move(a)); });
    }
    ASSERT_EQ(answers.size(), 2u);
    EXPECT_EQ(std::get<platform::Json>(answers[0]), 1);
    EXPECT_EQ(std::get<platform::CommandError>(answers[1]).text, platform::kUnansweredCommand);
}

} // namespace

namespace {

// Blocking tasks that each wait until all of them have started: they finish only when the
// pool gave every one a thread of its own.
TEST(TaskPool, GrowsForBlockingWorkAndShrinksWhenIdle) {
    using namespace std::chrono_literals;
    constexpr int kTasks = 40;
    platform::TaskPool pool("test-blocking", 64, 100ms);
    std::mutex mutex;
    std::condition_variable all_started;
    int started = 0;
    int met = 0;
    for (int i = 0; i < kTasks; ++i)
        pool.spawn([&] {
            std::unique_lock lock(mutex);
            ++started;
            all_started.notify_all();
            // wait_for with a predicate returns false after 10 s if the count never reaches
            // kTasks. So met counts only the tasks that saw all forty running, and the timeout
            // keeps a pool that does not grow from hanging the test.
            if (all_started.wait_for(lock, 10s, [&] { return started == kTasks; })) ++met;
        });
    pool.wait_idle();
    EXPECT_EQ(met, kTasks) << "tasks waited for a thread while others blocked";
    // The pool may not start more threads than there were tasks.
    EXPECT_LE(pool.threads(), static_cast<std::size_t>(kTasks));
    // Polls for up to 200 × 20 ms = 4 s for the idle threads to end, stopping early once none is
    // left.
    for (int i = 0; i < 200 && pool.threads() > 0; ++i) std::this_thread::sleep_for(20ms);
    EXPECT_EQ(pool.threads(), 0u) << "idle threads end";
    // A pool that shrank still runs work.
    bool ran = false;
    // A pool with no threads must start one again for new work.
    pool.spawn([&] { ran = true; });
    pool.wait_idle();
    EXPECT_TRUE(ran);
}

TEST(TaskPool, NeverExceedsItsBound) {
    // A bound of three threads with no duration given; thirty short tasks queue behind the three.
    platform::TaskPool pool("test-bounded", 3);
    std::atomic<int> running{0};
    std::atomic<int> most{0};
    for (int i = 0; i < 30; ++i)
        pool.spawn([&] {
            int now = ++running;
            // Raises most to now only when now is larger. compare_exchange_weak reloads seen when
            // another task changed most, or when it fails spuriously. The loop ends once seen is
            // at least now or the store succeeds.
            for (int seen = most.load(); now > seen && !most.compare_exchange_weak(seen, now);) {
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
            --running;
        });
    pool.wait_idle();
    EXPECT_LE(most.load(), 3);
    EXPECT_LE(pool.threads(), 3u);
}

// run hands the work's Result to its continuation once, on a pool thread, a throw as the
// given failure; started from the pool's only thread it waits for nothing, so it cannot stall.
TEST(TaskPool, RunHandsTheResultOnOnce) {
    // A throw from the work reaches the continuation as the failure given as run's third argument,
    // here "work failed".
    struct Case {
        const char* name;
        std::function<platform::Result<int>()> work;
        platform::Result<int> expected;
    } cases[] = {
        {"value", [] { return platform::Result<int>(7); }, 7},
        {"error", [] { return platform::Result<int>(platform::fail("refused")); }, platform::fail("refused")},
        {"throws", []() -> platform::Result<int> { throw std::runtime_error("inside"); },
         platform::fail("work failed")},
    };
    for (const auto& c : cases) {
        // Each case gets a new single-thread pool. run is called from a task on that one thread,
        // so if run waited there for the work, nothing could run the work and wait_idle would
        // never return.
        platform::TaskPool pool("test-run", 1);
        std::mutex mutex;
        std::vector<platform::Result<int>> seen;
        bool on_pool = false;
        auto caller = std::this_thread::get_id();
        pool.spawn([&] {
            pool.run(
                c.work,
                [&](platform::Result<int> result) {
                    std::lock_guard lock(mutex);
                    // Records whether the continuation ran on a thread other than the test's own.
                    on_pool = std::this_thread::get_id() != caller;
                    seen.push_back(std::move(result));
                },
                "work failed");
        });
        pool.wait_idle();
        std::lock_guard lock(mutex);
        // There must be exactly one result: run may not hand on a result twice or drop it.
        ASSERT_EQ(seen.size(), 1u) << c.name;
        EXPECT_EQ(seen[0], c.expected) << c.name;
        EXPECT_TRUE(on_pool) << c.name;
    }
}

} // namespace

namespace {

// The soft limit that leaves exactly `spare` numbers free below it, from the descriptors open now
// (listed apart from the code under test, less the listing's own).
rlim_t limit_leaving(rlim_t spare) {
    // Lists the open descriptor numbers, skipping the . and .. entries and the listing's own
    // descriptor, which is closed before the limit is used.
    std::vector<rlim_t> open;
    DIR* dir = ::opendir("/proc/self/fd");
    while (dirent* entry = dir ? ::readdir(dir) : nullptr)
        if (entry->d_name[0] != '.' && std::stoi(entry->d_name) != ::dirfd(dir))
            open.push_back(std::stoull(entry->d_name));
    if (dir) ::closedir(dir);
    std::sort(open.begin(), open.end());
    // Free numbers below a limit grow by at most one per step, so the first limit that leaves
    // enough leaves exactly that many.
    rlim_t limit = spare;
    // The search starts at spare, the least limit that could leave spare numbers free, and
    // lower_bound counts the open numbers below the current limit. With 0, 1, 2 and 5 open and
    // spare 3, limits 3 to 6 leave 0, 1, 2 and 2 free. Limit 7 leaves 3, 4 and 6 free, so 7 is
    // returned.
    while (limit - static_cast<rlim_t>(std::lower_bound(open.begin(), open.end(), limit) - open.begin()) < spare)
        ++limit;
    return limit;
}

// Sets the soft limit for one case and puts the one before back.
class SoftLimit {
public:
    // Only the soft limit changes, and the hard one stays, so the soft limit can be put back
    // later. set_ records whether setrlimit succeeded.
    explicit SoftLimit(rlim_t soft) {
        ::getrlimit(RLIMIT_NOFILE, &saved_);
        rlimit tight = saved_;
        tight.rlim_cur = soft;
        set_ = ::setrlimit(RLIMIT_NOFILE, &tight) == 0;
    }
    // Restores the limits read at construction.
    ~SoftLimit() { ::setrlimit(RLIMIT_NOFILE, &saved_); }
    bool set() const { return set_; }

private:
    rlimit saved_{};
    bool set_ = false;
};

// Only the free numbers below the soft limit count, and a limit already met counts as none
// (the listing itself cannot be opened); a window is refused while fewer than the reserve
// would stay free once the open windows have taken what they still take.
TEST(Descriptors, FreeBelowTheLimitAndTheWindowCheck) {
    constexpr auto reserve = platform::kWindowDescriptorReserve;
    // The cases give the check's threshold: the reserve plus later for each open window. Two open
    // windows need reserve + 2 × later free numbers.
    constexpr auto later = platform::kDescriptorsAfterBuild;
    struct Case {
        const char* name;
        rlim_t spare;
        bool one_above_the_limit;
        std::size_t open_windows;
        bool refused;
    } cases[] = {
        {"ten spare", 10, false, 0, true},
        {"a descriptor above the limit takes no number below it", 10, true, 0, true},
        {"none spare", 0, false, 0, true},
        {"exactly the reserve", reserve, false, 0, false},
        {"one short of the reserve", reserve - 1, false, 0, true},
        {"the reserve and what two open windows still take", reserve + 2 * later, false, 2, false},
        {"one short of that", reserve + 2 * later - 1, false, 2, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto soft = limit_leaving(c.spare);
        // When the case asks for it, standard input is duplicated to a number at least 50 above
        // the soft limit. This happens before the limit is lowered, so the number may lie above
        // it, and it must not count among the free numbers below the limit.
        int above = c.one_above_the_limit ? ::fcntl(0, F_DUPFD_CLOEXEC, static_cast<int>(soft + 50)) : -1;
        {
            SoftLimit limit(soft);
            ASSERT_TRUE(limit.set());
            // The count must be exactly spare, whether or not a descriptor sits above the limit.
            EXPECT_EQ(platform::free_descriptors(), std::optional<std::size_t>(c.spare));
            auto checked = platform::check_window_descriptors(c.open_windows);
            // A refusal must carry kDescriptorsShortText. A pass is written as "ok" so both
            // outcomes compare as strings.
            EXPECT_EQ(checked ? std::string("ok") : checked.error(),
                      c.refused ? std::string(platform::kDescriptorsShortText) : "ok");
        }
        // Closed only after the SoftLimit scope has put the old limit back.
        if (above >= 0) ::close(above);
    }
}

// The soft limit is first lowered to 64, which needs a hard limit above 64, so that the raise can
// be seen. Afterwards the soft limit must equal the hard limit read before, and the hard limit
// must be unchanged. SoftLimit then restores the soft limit the test began with.
TEST(Descriptors, TheSoftLimitIsRaisedToTheHardOne) {
    rlimit before{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
    ASSERT_GT(before.rlim_max, 64u);
    SoftLimit limit(64);
    ASSERT_TRUE(limit.set());
    EXPECT_TRUE(platform::raise_descriptor_limit());
    rlimit after{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &after), 0);
    EXPECT_EQ(after.rlim_cur, before.rlim_max);
    EXPECT_EQ(after.rlim_max, before.rlim_max);
}

} // namespace
