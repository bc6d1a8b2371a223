// File names of downloads, openable types, attachment addresses and redirects: pure rules.
#include <gtest/gtest.h>

#include "downloads/file_names.hpp"
#include "downloads/remote_fetch.hpp"

namespace nalvo::downloads {
namespace {

// Turns a checked result into one string for comparison and failure messages: the fallback when
// the result holds a value, the error text when it does not. Callers pass "" or "<accepted>" as
// the fallback so that acceptance cannot look like a matching error.
template <class R>
std::string error_or(const R& result, std::string fallback) {
    return result ? fallback : result.error();
}

// The cases show the rules: a percent sign followed by two hex digits is decoded ("%25" gives
// "%"), any other percent sign stays literal, a tab passes, and a line break or a raw byte above
// 126 makes the header count as absent, so an empty name is expected.
TEST(FileNameHeader, DecodesPercentEscapesAndRefusesOddBytes) {
    struct Case {
        std::optional<std::string> header;
        std::string name;
    } cases[] = {
        {"r%C3%A9sum%C3%A9.pdf", "r\xC3\xA9sum\xC3\xA9.pdf"},
        {"100%25.txt", "100%.txt"},
        {"50%.txt", "50%.txt"},
        {"%zz.txt", "%zz.txt"},
        {"a%4", "a%4"},
        {"%ff.txt", "\xEF\xBF\xBD.txt"},  // not UTF-8 once decoded
        {"tab\there", "tab\there"},
        {"caf\xC3\xA9.pdf", ""},  // a byte above 126 makes the header absent
        {"line\nbreak", ""},
        {std::nullopt, ""},
    };
    for (const auto& c : cases) {
        std::map<std::string, std::string> headers;
        // When the case has no header the map stays empty, which checks that a missing header also
        // yields an empty name.
        if (c.header) headers["x-file-name"] = *c.header;
        EXPECT_EQ(decode_file_name_header(headers), c.name) << c.header.value_or("<none>");
    }
}

// Only the text after the last slash or backslash survives. Reserved punctuation and control
// characters each become one underscore, trailing dots and spaces are trimmed, and a name left
// empty or made only of dots and spaces becomes "attachment". A leading dot such as ".env" is
// kept.
TEST(SanitizeFileName, KeepsOnlyASafeLastComponent) {
    struct Case {
        std::string in, out;
    } cases[] = {
        {"..\\..\\secret.txt", "secret.txt"},
        {"../etc/passwd", "passwd"},
        {"dir/", "attachment"},
        {"a:b?.pdf", "a_b_.pdf"},
        {"<>\"|*", "_____"},
        {"report.pdf. . ", "report.pdf"},
        {" . ", "attachment"},
        {"", "attachment"},
        {"..", "attachment"},
        {"name\t", "name_"},
        {"\xC2\x85x\xC2\x9F", "_x_"},  // C1 controls
        {"a\177b.txt", "a_b.txt"},  // DEL
        {"\xE3\x80\x80padded\xE2\x80\x83", "padded"},  // Unicode white space trimmed
        {".env", ".env"},
        {"na\xC3\xAFve \xF0\x9F\x98\x80.txt", "na\xC3\xAFve \xF0\x9F\x98\x80.txt"},
        {std::string("nul\0byte", 8), "nul_byte"},
    };
    // The NUL case builds its string with an explicit length of 8 so the embedded zero byte
    // reaches the function instead of ending the literal.
    for (const auto& c : cases) EXPECT_EQ(sanitize_file_name(c.in), c.out) << c.in;
}

// Matching ignores letter case and any directory prefix and looks only at the final extension, so
// "a.pdf.exe" is refused. A bare ".pdf", a name without a dot and an empty name are refused too.
TEST(AttachmentExtension, OnlyTheListedTypesOpen) {
    for (const char* name : {"Photo.JPG", "a.pdf", "deck.PPTX", "clip.mov", "song.m4a", "x/y.webp"})
        EXPECT_TRUE(check_attachment_extension(name)) << name;
    for (const char* name : {"notes.md", "setup.exe", ".pdf", "README", "attachment", "pdf", "a.pdf.exe", ""}) {
        auto checked = check_attachment_extension(name);
        ASSERT_FALSE(checked) << name;
        // Every refusal carries the same error constant, whatever the reason.
        EXPECT_EQ(checked.error(), kUnsupportedAttachmentType);
    }
}

// The scheme is matched without regard to case. Any user-info part, even an empty user before
// ":pw", is refused with the scheme message. Relative paths, free text and the empty string fail
// as unparsable.
TEST(AttachmentUrl, HttpOrHttpsWithoutCredentials) {
    struct Case {
        std::string url;
        std::string error;  // empty: accepted
    } cases[] = {
        {"https://example.com/a.pdf", ""},
        {"HTTP://example.com/a.pdf", ""},
        {"http://127.0.0.1:8080/x?y=1", ""},
        {"ftp://example.com/a.pdf", "Only HTTP or HTTPS attachment URLs are supported"},
        {"file:///etc/passwd", "Only HTTP or HTTPS attachment URLs are supported"},
        {"https://user@example.com/a.pdf", "Only HTTP or HTTPS attachment URLs are supported"},
        {"https://user:pw@example.com/a.pdf", "Only HTTP or HTTPS attachment URLs are supported"},
        {"https://:pw@example.com/a.pdf", "Only HTTP or HTTPS attachment URLs are supported"},
        {"/relative/a.pdf", "Invalid attachment URL"},
        {"not a url", "Invalid attachment URL"},
        {"", "Invalid attachment URL"},
    };
    for (const auto& c : cases) {
        auto checked = validate_attachment_url(c.url);
        // On an unexpected refusal the error text is appended to the failure message.
        if (c.error.empty()) EXPECT_TRUE(checked) << c.url << ": " << error_or(checked, "");
        else EXPECT_EQ(error_or(checked, "<accepted>"), c.error) << c.url;
    }
}

// previous holds the addresses already visited. It starts with one entry and gains one per
// accepted hop, so hops 1 to 4 are checked with 1 to 4 entries and succeed. After the loop it
// holds 5 entries, and the next redirect is refused with kUnsupportedAttachmentRedirect.
TEST(AttachmentRedirect, AtMostFourHopsToPlainWebAddresses) {
    std::vector<std::string> previous{"http://a/1"};
    for (int hop = 1; hop <= 4; ++hop) {
        EXPECT_TRUE(attachment_redirect_policy(previous, "http://a/next")) << hop;
        previous.push_back("http://a/" + std::to_string(hop + 1));
    }
    EXPECT_EQ(error_or(attachment_redirect_policy(previous, "http://a/next"), ""), kUnsupportedAttachmentRedirect);
    // The scheme and credential rules for attachment addresses also apply to each redirect target.
    EXPECT_FALSE(attachment_redirect_policy({"http://a/1"}, "ftp://a/x"));
    EXPECT_FALSE(attachment_redirect_policy({"http://a/1"}, "http://me@a/x"));
}

// Codes with a standard reason phrase get it; others, such as 599, get a fixed placeholder after
// the number.
TEST(StatusLine, StandardReasonOrUnknown) {
    EXPECT_EQ(status_line(404), "404 Not Found");
    EXPECT_EQ(status_line(503), "503 Service Unavailable");
    EXPECT_EQ(status_line(599), "599 <unknown status code>");
}

} // namespace
} // namespace nalvo::downloads
