// clipboard_read on the headless desktop: each format, file lists, the image, and the
// sequence-number guard.
#include <gtest/gtest.h>

#include <fstream>

#include <sys/stat.h>
#include <unistd.h>

#include <platform/url.hpp>

#include "clipboard/base64.hpp"
#include "clipboard/clipboard_fixture.hpp"
#include "clipboard/image_codec.hpp"
#include "clipboard_windows/formats.hpp"
#include "clipboard_windows/transfer_io.hpp"

namespace nalvo::testing {
namespace {

using namespace platform::win32;
using platform::Json;
using namespace std::string_literals;

// Parses the answer and checks non-fatally that it holds exactly one item, so the test goes on to
// compare fields even when the count is wrong, then returns that first item.
Json only_item(const platform::CommandAnswer& answer) {
    auto json = json_value(answer);
    EXPECT_EQ(json["items"].size(), 1u) << json.dump();
    return json["items"][0];
}

// Binary mode writes the bytes exactly as given, with no newline translation, and an existing file
// is truncated.
void write_file(const std::filesystem::path& path, std::string_view bytes) {
    std::ofstream out(path, std::ios::binary);
    out << bytes;
}

TEST(ClipboardRead, EmptyClipboardAnswersNullsAndTheSequenceNumber) {
    ClipboardShell c;
    // The sequence number is taken before the read because the answer's token is its decimal
    // string; an empty clipboard gives null text, html and url, an empty file list and null
    // nalvos.
    DWORD sequence = GetClipboardSequenceNumber();
    auto answer = c.read();
    EXPECT_EQ(platform::dump_json(json_value(answer)),
              R"({"items":[{"text":null,"html":null,"url":null,"files":[]}],"nalvos":null,"token":")" +
                  std::to_string(sequence) + R"("})");
}

TEST(ClipboardRead, TakesTextHtmlAndTheApplicationsFormat) {
    ClipboardShell c;
    // The UTF-16LE text is "a", "b", a NUL, then "c", "d", so the read stops at the first
    // terminator and answers "ab"; the application format's trailing NUL is dropped too.
    c.place({{CF_UNICODETEXT, "a\0b\0\0\0c\0d\0"s},
             {c.registered("HTML Format"), clipboard_windows::html_format_document("<b>x</b>")},
             {c.registered("application/x-dorvanel-nalvo3+json"), "{\"n\":1}\0"s}});
    auto answer = c.read();
    auto item = only_item(answer);
    EXPECT_EQ(item["text"], "ab");
    EXPECT_EQ(item["html"], "<b>x</b>");
    EXPECT_EQ(item["url"], nullptr);
    EXPECT_EQ(json_value(answer)["nalvos"], "{\"n\":1}");
}

TEST(ClipboardRead, PresentButEmptyFormatsAreEmptyStrings) {
    ClipboardShell c;
    // A lone UTF-16 terminator, or a lone NUL in the application format, counts as present and
    // empty, giving "" rather than the null of an absent format such as HTML here.
    c.place({{CF_UNICODETEXT, "\0\0"s}, {c.registered("application/x-dorvanel-nalvo3+json"), "\0"s}});
    auto answer = c.read();
    EXPECT_EQ(only_item(answer)["text"], "");
    EXPECT_EQ(only_item(answer)["html"], nullptr);
    EXPECT_EQ(json_value(answer)["nalvos"], "");
}

TEST(ClipboardRead, ListedFilesWithTheirBytesAndTypes) {
    ClipboardShell c;
    auto dir = c.shell.root() / "files";
    std::filesystem::create_directories(dir / "folder");
    // Mime types come from the extension regardless of case (".MD" gives markdown), while an
    // unknown extension or none falls back to octet-stream; the empty README gives empty Base64.
    write_file(dir / "Notes.MD", "# hi");
    write_file(dir / "data.zzz", "z");
    write_file(dir / "README", "");
    // The folder, the link, the missing path, the FIFO and /dev/null are listed only in the cases
    // below, each alone, to check that anything other than an existing regular file is refused.
    std::filesystem::create_symlink(dir / "README", dir / "link");
    ASSERT_EQ(mkfifo((dir / "pipe").c_str(), 0600), 0);
    c.place({{CF_HDROP, clipboard_windows::dropfiles_block({dir / "Notes.MD", dir / "data.zzz", dir / "README"})}});
    auto files = only_item(c.read())["files"];
    ASSERT_EQ(files.size(), 3u);
    EXPECT_EQ(files[0], (Json{{"name", "Notes.MD"}, {"mimeType", "text/markdown"}, {"base64", "IyBoaQ=="}}));
    EXPECT_EQ(files[1]["mimeType"], "application/octet-stream");
    EXPECT_EQ(files[2]["mimeType"], "application/octet-stream");
    EXPECT_EQ(files[2]["base64"], "");

    struct Case {
        const char* name;
        std::vector<std::filesystem::path> paths;
        const char* error;
    };
    const Case cases[] = {
        {"a folder", {dir / "folder"}, "Clipboard file unavailable or too large"},
        {"a link to a file", {dir / "link"}, "Clipboard file unavailable or too large"},
        {"a missing file", {dir / "gone"}, "No such file or directory (os error 2)"},
        {"a FIFO", {dir / "pipe"}, "Clipboard file unavailable or too large"},
        {"a device", {"/dev/null"}, "Clipboard file unavailable or too large"},
        {"101 paths", std::vector<std::filesystem::path>(101, dir / "README"), "Clipboard too large"},
    };
    // Every refusal must also leave the clipboard closed, which is checked through the emulation
    // after each read.
    for (const auto& k : cases) {
        c.place({{CF_HDROP, clipboard_windows::dropfiles_block(k.paths)}});
        EXPECT_EQ(error_text(c.read()), k.error) << k.name;
        EXPECT_FALSE(emulation::is_open()) << k.name << ": closed on the way out";
    }
    // Exactly 100 paths are accepted while 101 are refused, so the path limit is inclusive at 100.
    c.place({{CF_HDROP, clipboard_windows::dropfiles_block(std::vector<std::filesystem::path>(100, dir / "README"))}});
    EXPECT_EQ(only_item(c.read())["files"].size(), 100u);
}

TEST(ClipboardRead, AFileThatGrowsPastTheLimitWhileReadIsRefused) {
    // A file of this kind reports no size and then reads as much as it likes.
    auto whole = clipboard_windows::read_listed_file("/proc/self/maps");
    // With the default limit the whole file reads and is longer than 64 bytes, so the 64-byte read
    // below can only fail while reading, not from a size reported beforehand.
    ASSERT_TRUE(whole) << whole.error();
    ASSERT_GT(whole->size(), 64u);
    auto grown = clipboard_windows::read_listed_file("/proc/self/maps", 64);
    ASSERT_FALSE(grown);
    EXPECT_EQ(grown.error(), "Clipboard file unavailable or too large");
}

// The Base64 total over all listed files, with the limits scaled down; the command uses the
// full ones.
TEST(ClipboardRead, TheFilesBase64TotalIsBounded) {
    clipboard_windows::ReadLimits full;
    EXPECT_EQ(full.file_bytes, 134'217'728u);
    EXPECT_EQ(full.base64_total, 178'956'970u);
    ClipboardShell c;
    auto dir = c.shell.root() / "files";
    std::filesystem::create_directories(dir);
    write_file(dir / "six", "123456");  // 8 characters of Base64
    write_file(dir / "three", "123");   // 4
    // The file limit is 100 bytes and the Base64 total 12 characters: six plus three is 8 + 4 = 12
    // and fits, while six, three and three gives 16 and six, six gives 16, both over.
    const clipboard_windows::ReadLimits limits{100, 12};
    // Calls read_clipboard directly so the scaled limits apply, and answers either the file count
    // or the error text so both outcomes compare as strings.
    auto read = [&](std::vector<std::filesystem::path> paths) {
        c.place({{CF_HDROP, clipboard_windows::dropfiles_block(paths)}});
        auto transfer = clipboard_windows::read_clipboard(c.shell.app(), limits);
        EXPECT_FALSE(emulation::is_open());
        return transfer ? std::to_string(transfer->items[0].files.size()) + " files" : transfer.error();
    };
    EXPECT_EQ(read({dir / "six", dir / "three"}), "2 files");
    EXPECT_EQ(read({dir / "six", dir / "three", dir / "three"}), "Clipboard too large");
    EXPECT_EQ(read({dir / "six", dir / "six"}), "Clipboard too large");
}

TEST(ClipboardRead, AFileNameThatIsNotUtf8KeepsItsBytes) {
    ClipboardShell c;
    auto dir = c.shell.root() / "files";
    std::filesystem::create_directories(dir);
    // The lone 0xE9 byte is not valid UTF-8; the answered name replaces it with U+FFFD while the
    // file is still opened by its real path and its contents are read.
    auto latin1 = dir / "caf\xE9.txt";
    write_file(latin1, "cafe");
    c.place({{CF_HDROP, clipboard_windows::dropfiles_block({latin1})}});
    auto files = only_item(c.read())["files"];
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(files[0], (Json{{"name", "caf\uFFFD.txt"}, {"mimeType", "text/plain"}, {"base64", "Y2FmZQ=="}}));
}

TEST(ClipboardRead, TheImageWhenNoFilesAreListed) {
    ClipboardShell c;
    // A 100 by 100 RGBA image with every byte 0x7F, set through the clipboard service and expected
    // back as one PNG named image.png that decodes to the same pixels.
    platform::RgbaImage image{100, 100, std::vector<std::uint8_t>(100 * 100 * 4, 0x7F)};
    c.shell.desktop().clipboard_service().set_image(image);
    auto files = only_item(c.read())["files"];
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(files[0]["name"], "image.png");
    EXPECT_EQ(files[0]["mimeType"], "image/png");
    auto png = clipboard::base64_decode(files[0]["base64"].get<std::string>());
    ASSERT_TRUE(png);
    auto decoded = clipboard::decode_image(*png);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->width, 100u);
    EXPECT_EQ(decoded->channels, 4u);
    EXPECT_EQ(clipboard::to_rgba8(*decoded).rgba, image.rgba);

    // With a file list beside the image, only the files are answered.
    auto dir = c.shell.root();
    write_file(dir / "a.txt", "a");
    // Reuses the DIB bytes that setting the image left on the clipboard, so the same image sits
    // beside a file list in the next placement.
    std::string dib = c.format(CF_DIB).value_or("");
    c.place({{CF_DIB, dib}, {CF_HDROP, clipboard_windows::dropfiles_block({dir / "a.txt"})}});
    files = only_item(c.read())["files"];
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(files[0]["name"], "a.txt");
}

// Another program's bitmap with colour masks: red in the low byte with alpha on top, and
// 16-bit 5-6-5 (packed bitmaps: the fixtures less their 14-byte file header).
TEST(ClipboardRead, TheImageOfABitmapWithColourMasks) {
    struct Case {
        const char* file;
        std::vector<std::uint8_t> last;
    };
    const Case cases[] = {{"bitfields.bmp", {255, 128, 64, 128}}, {"rgb565.bmp", {132, 125, 0, 255}}};
    for (const auto& k : cases) {
        ClipboardShell c;
        // Dropping the first 14 bytes of the fixture leaves the packed bitmap that a program
        // places under CF_DIB.
        c.place({{CF_DIB, read_file(std::filesystem::path(CLIPBOARD_FIXTURES) / k.file).substr(14)}});
        auto files = only_item(c.read())["files"];
        ASSERT_EQ(files.size(), 1u) << k.file;
        auto png = clipboard::base64_decode(files[0]["base64"].get<std::string>());
        ASSERT_TRUE(png);
        auto decoded = clipboard::decode_image(*png);
        ASSERT_TRUE(decoded);
        // The first 20 bytes are five RGBA pixels shared by both fixtures; the sixth pixel,
        // appended from the case, differs by format.
        std::vector<std::uint8_t> expected = {255, 0,   0,   255, 0, 0,   255, 255, 255, 0,
                                              0,   255, 255, 0,   0, 255, 255, 0,   0,   255};
        expected.insert(expected.end(), k.last.begin(), k.last.end());
        EXPECT_EQ(clipboard::to_rgba8(*decoded).rgba, expected) << k.file;
    }
}

TEST(ClipboardRead, RefusesAnImageWhoseBufferDoesNotMatchItsSize) {
    struct Case {
        const char* name;
        platform::RgbaImage image;
        const char* error;
    };
    // A 2 by 2 image needs 16 bytes, not 15; 0xFFFFFFFF squared times 4 does not fit the size
    // type; and a 1 by 1 image is refused once its buffer is 134,217,729 bytes, one more than 128
    // MiB, so that limit looks at the buffer length and not at the dimensions.
    const Case cases[] = {
        {"short buffer", {2, 2, std::vector<std::uint8_t>(15)}, "Invalid clipboard image"},
        {"size overflows", {0xFFFFFFFF, 0xFFFFFFFF, std::vector<std::uint8_t>(16)}, "Invalid clipboard image"},
        {"over 128 MiB", {1, 1, std::vector<std::uint8_t>(134'217'729)}, "Clipboard image too large"},
    };
    for (const auto& k : cases) {
        ClipboardShell c;
        c.shell.desktop().clipboard_service().answer_image_as_is(k.image);
        EXPECT_EQ(error_text(c.read()), k.error) << k.name;
    }
    ClipboardShell c;
    // A buffer longer than W x H x 4 is accepted, and only its first four bytes become the pixel.
    c.shell.desktop().clipboard_service().answer_image_as_is(platform::RgbaImage{1, 1, {1, 2, 3, 4, 9, 9}});
    auto files = only_item(c.read())["files"];
    ASSERT_EQ(files.size(), 1u);
    auto png = clipboard::base64_decode(files[0]["base64"].get<std::string>());
    EXPECT_EQ(clipboard::to_rgba8(*clipboard::decode_image(*png)).rgba, (std::vector<std::uint8_t>{1, 2, 3, 4}))
        << "only the first W x H x 4 bytes";
}

TEST(ClipboardRead, FailsWhenTheClipboardChangesMeanwhile) {
    // Each moment simulates another program changing the clipboard at a different point: at the
    // first CloseClipboard, or at the second OpenClipboard, which the image read makes; either way
    // the sequence check must fail the read.
    for (const char* moment : {"CloseClipboard", "image"}) {
        ClipboardShell c;
        int opens = 0;
        emulation::set_call_hook([&](std::string_view function) {
            // The image read opens the clipboard a second time.
            if (function == "OpenClipboard" && ++opens == 2 && moment == std::string("image"))
                emulation::change_by_other_program();
            if (function == "CloseClipboard" && moment == std::string("CloseClipboard"))
                emulation::change_by_other_program();
        });
        EXPECT_EQ(error_text(c.read()), "Clipboard changed while reading") << moment;
    }
}

TEST(ClipboardRead, NeedsAnOwnerAndAFreeClipboard) {
    ClipboardShell c;
    // Another program holding the clipboard open makes the read fail as busy; the hold is released
    // before the owner checks that follow.
    emulation::hold_open_by_other_program(true);
    EXPECT_EQ(error_text(c.read()), "Clipboard is busy");
    emulation::hold_open_by_other_program(false);

    // Without "main", the quick-capture window owns the clipboard while the shell has it.
    auto quick = c.shell.app().get_window("quick-nalvo");
    ASSERT_TRUE(quick);
    ASSERT_TRUE(c.shell.app().get_window("main")->destroy());
    // Pumping lets the desktop process the destruction before the write picks an owner.
    c.shell.desktop().pump();
    ASSERT_EQ(json_value(c.write(Json{{"items", Json::array()}})), nullptr);
    EXPECT_EQ(emulation::owner(), window_handle(*quick));

    int calls = 0;
    // From here every emulated clipboard call is counted, so the read without any owning window
    // must fail before reaching any of them.
    emulation::set_call_hook([&](std::string_view) { ++calls; });
    ASSERT_TRUE(quick->destroy());
    c.shell.desktop().pump();
    EXPECT_EQ(error_text(c.read()), "No clipboard owner");
    EXPECT_EQ(calls, 0) << "the clipboard is not touched";
}

} // namespace
} // namespace nalvo::testing
