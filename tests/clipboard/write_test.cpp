// clipboard_write on the headless desktop: the formats placed, the staged files, and every
// failure leaving the clipboard and the handles as they should be.
#include <spawn.h>
#include <sys/wait.h>

#include <csignal>
#include <fstream>
#include <map>
#include <set>

#include <gtest/gtest.h>

#include <platform/url.hpp>
#include <platform/utf8.hpp>

#include "clipboard/clipboard_fixture.hpp"
#include "clipboard/image_codec.hpp"
#include "clipboard_windows/formats.hpp"
#include "clipboard_windows/transfer_io.hpp"
#include "support/file_faults.hpp"

extern char** environ;

namespace nalvo::testing {
namespace {

using namespace platform::win32;
using platform::Json;
using namespace std::string_literals;

Json item(Json text, Json html = nullptr, Json files = Json::array()) {
    return Json{{"text", text}, {"html", html}, {"files", files}};
}

Json file(const std::string& name, const std::string& mime, std::string_view bytes) {
    return Json{{"name", name}, {"mimeType", mime}, {"base64", platform::base64_encode(bytes)}};
}

std::string png_of(const platform::RgbaImage& image) {
    return *clipboard::encode_png(
        clipboard::DecodedImage{image.width, image.height, 4, 8, std::string(image.rgba.begin(), image.rgba.end())});
}

// The staged paths that the clipboard's file list names.
std::vector<std::filesystem::path> listed_files() {
    std::vector<std::filesystem::path> paths;
    if (!OpenClipboard(nullptr)) return paths;
    if (HANDLE drop = GetClipboardData(CF_HDROP)) {
        UINT count = DragQueryFileW(drop, kDragQueryCount, nullptr, 0);
        for (UINT i = 0; i < count; ++i) {
            char16_t buffer[512];
            UINT n = DragQueryFileW(drop, i, buffer, 512);
            paths.emplace_back(platform::utf8::from_utf16(std::u16string(buffer, buffer + n)));
        }
    }
    CloseClipboard();
    return paths;
}

TEST(ClipboardWrite, TextHtmlAndTheApplicationsFormat) {
    ClipboardShell c;
    UINT html = c.registered("HTML Format"), nalvos = c.registered("application/x-dorvanel-nalvo3+json");
    struct Case {
        const char* name;
        Json content;
        std::string text;
        std::optional<std::string> fragment;
        std::optional<std::string> own;
    };
    const Case cases[] = {
        {"no items", Json{{"items", Json::array()}}, "", std::nullopt, std::nullopt},
        {"texts joined", Json{{"items", {item("one"), item(nullptr), item("two")}}}, "one\n\ntwo", std::nullopt,
         std::nullopt},
        {"html joined", Json{{"items", {item(nullptr, "first"), item(nullptr), item(nullptr, "second")}}}, "",
         "first<hr>second", std::nullopt},
        {"html all empty", Json{{"items", {item(nullptr, ""), item(nullptr)}}}, "", std::nullopt, std::nullopt},
        {"html, the last empty", Json{{"items", {item(nullptr, "first"), item(nullptr, "")}}}, "", "first<hr>",
         std::nullopt},
        {"own content empty", Json{{"items", Json::array()}, {"nalvos", ""}}, "", std::nullopt, ""s},
        {"own content", Json{{"items", Json::array()}, {"nalvos", "{\"a\":1}"}, {"token", "5"}}, "", std::nullopt,
         "{\"a\":1}"s},
    };
    for (const auto& k : cases) {
        auto answer = c.write(k.content);
        ASSERT_EQ(json_value(answer), nullptr) << k.name << ": " << error_text(answer);
        EXPECT_EQ(c.format(CF_UNICODETEXT), utf16z(std::u16string(k.text.begin(), k.text.end()))) << k.name;
        if (k.fragment) EXPECT_EQ(c.format(html), clipboard_windows::html_format_document(*k.fragment)) << k.name;
        else EXPECT_EQ(c.format(html), std::nullopt) << k.name;
        if (k.own) EXPECT_EQ(c.format(nalvos), *k.own + '\0') << k.name;
        else EXPECT_EQ(c.format(nalvos), std::nullopt) << k.name;
        EXPECT_EQ(emulation::caller_owned_handles(), 0u) << k.name;
        EXPECT_NE(emulation::owner(), nullptr) << k.name << ": the owner window empties the clipboard";
    }
    // What the shell wrote, it reads back.
    auto back = json_value(c.read());
    EXPECT_EQ(back["nalvos"], "{\"a\":1}");
}

TEST(ClipboardWrite, StagesFilesAndListsThem) {
    ClipboardShell c;
    auto content =
        Json{{"items",
              {item("t", nullptr, {file("../docs/a?b.txt", "text/plain", "one"), file("a.txt", "text/plain", "")}),
               item(nullptr, nullptr, {file("a.txt", "text/plain", "three"), file("con.txt", "text/plain", "4")})}}};
    ASSERT_EQ(json_value(c.write(content)), nullptr);
    auto paths = listed_files();
    ASSERT_EQ(paths.size(), 4u);
    auto root = paths[0].parent_path().parent_path();
    EXPECT_EQ(root.parent_path(), c.shell.app().paths().cache / "clipboard");
    EXPECT_EQ(paths[0], root / "1" / "a_b.txt");
    EXPECT_EQ(paths[1], root / "2" / "a.txt");
    EXPECT_EQ(paths[2], root / "3" / "a.txt");
    EXPECT_EQ(paths[3], root / "4" / "_con.txt");
    EXPECT_EQ(read_file(paths[2]), "three");
    EXPECT_EQ(c.format(CF_DIB), std::nullopt);

    auto files = json_value(c.read())["items"][0]["files"];
    ASSERT_EQ(files.size(), 4u);
    EXPECT_EQ(files[0], (Json{{"name", "a_b.txt"}, {"mimeType", "text/plain"}, {"base64", "b25l"}}));
}

std::set<std::string> staging_roots(ClipboardShell& c) {
    std::set<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(c.shell.app().paths().cache / "clipboard"))
        names.insert(entry.path().filename().string());
    return names;
}

TEST(ClipboardWrite, EveryWriteHasItsOwnRootAndOnlyTheLastTwoStay) {
    ClipboardShell c;
    auto staging = c.shell.app().paths().cache / "clipboard";
    c.shell.app().blocking_pool().wait_idle();  // the start's own pruning, of an empty folder
    // What an earlier run left: only its newest root, which may still be pasted, stays at start.
    for (const char* old : {"100", "300", "200"}) {
        std::filesystem::create_directories(staging / old / "1");
        std::ofstream(staging / old / "1" / "a.txt") << old;
    }
    clipboard_windows::prune_clipboard_staging(c.shell.app());
    EXPECT_EQ(staging_roots(c), (std::set<std::string>{"300"}));

    // A clock that stands still (or steps back) still gives every write a root of its own.
    clipboard_windows::set_clipboard_staging_clock([] { return std::uint64_t{42}; });
    std::vector<std::filesystem::path> written;
    for (const char* text : {"first", "second", "third"}) {
        auto content = Json{{"items", {item(nullptr, nullptr, {file("same.txt", "text/plain", text)})}}};
        ASSERT_EQ(json_value(c.write(content)), nullptr) << text;
        auto paths = listed_files();
        ASSERT_EQ(paths.size(), 1u);
        EXPECT_EQ(read_file(paths[0]), text);
        written.push_back(paths[0]);
    }
    clipboard_windows::set_clipboard_staging_clock(nullptr);
    EXPECT_EQ(written[0].parent_path().parent_path().filename(), "42");
    EXPECT_EQ(written[1].parent_path().parent_path().filename(), "43");
    // The current write and the one before it; nothing older.
    EXPECT_EQ(staging_roots(c), (std::set<std::string>{"43", "44"}));
    EXPECT_EQ(read_file(written[1]), "second");
}

TEST(ClipboardWrite, ALongNameIsCutToWhatTheFileSystemTakes) {
    ClipboardShell c;
    std::string cjk;
    for (int i = 0; i < 100; ++i) cjk += "\u6F22";
    for (const auto& name : {cjk, cjk + ".pdf", std::string(104, 'a') + "\u00e9\u00e9\u00e9.txt"}) {
        auto content = Json{{"items", {item(nullptr, nullptr, {file(name, "application/pdf", "bytes")})}}};
        auto answer = c.write(content);
        ASSERT_EQ(json_value(answer), nullptr) << error_text(answer);
        auto paths = listed_files();
        ASSERT_EQ(paths.size(), 1u);
        auto staged = paths[0].filename().string();
        EXPECT_LE(staged.size(), 255u);
        EXPECT_EQ(read_file(paths[0]), "bytes");
        if (name.ends_with(".pdf")) {
            EXPECT_TRUE(staged.ends_with(".pdf")) << staged;
        }
    }
}

TEST(ClipboardWrite, TheFirstDecodableImageBecomesPngAndBitmap) {
    ClipboardShell c;
    platform::RgbaImage two{2, 1, {255, 0, 0, 255, 0, 0, 255, 128}};
    auto content =
        Json{{"items",
              {item(nullptr, nullptr,
                    {file("bad.png", "image/png", "not an image"), file("riff.webp", "image/webp", "RIFF\x2a\0\0"s),
                     file("two.png", "image/png", png_of(two)),
                     file("other.png", "image/png", png_of(platform::RgbaImage{1, 1, {1, 2, 3, 4}}))})}}};
    ASSERT_EQ(json_value(c.write(content)), nullptr);
    EXPECT_EQ(listed_files().size(), 4u) << "the undecodable images are still listed as files";
    auto dib = c.format(CF_DIB);
    ASSERT_TRUE(dib);
    ASSERT_EQ(dib->size(), 48u);
    EXPECT_EQ(dib->substr(40), "\x00\x00\xFF\xFF\xFF\x00\x00\x80"s);
    auto png = c.format(c.registered("PNG"));
    ASSERT_TRUE(png);
    EXPECT_EQ(clipboard::to_rgba8(*clipboard::decode_image(*png)).rgba, two.rgba);

    ClipboardShell only_bad;
    ASSERT_EQ(json_value(only_bad.write(Json{{"items", {item(nullptr, nullptr, {file("x.png", "image/png", "no")})}}})),
              nullptr);
    EXPECT_EQ(only_bad.format(only_bad.registered("PNG")), std::nullopt);
    EXPECT_EQ(only_bad.format(CF_DIB), std::nullopt);
}

// Images in layouts that other programs write often: each becomes the PNG and a bitmap whose
// last pixel (bottom right, the first row of the bitmap) keeps its colour with plain alpha.
TEST(ClipboardWrite, ImagesOfEveryLayoutBecomePngAndPlainAlphaBitmap) {
    struct Case {
        const char* file;
        const char* mime;
        std::string last;  // blue, green, red, alpha
    };
    const std::string half = "\x40\x80\xFF\x80"s, olive = "\x00\x7F\x80\xFF"s;
    const Case cases[] = {
        {"assoc.tiff", "image/tiff", half},   {"anim.webp", "image/webp", half},
        {"bitfields.bmp", "image/bmp", half}, {"rle8.bmp", "image/bmp", olive},
        {"rle4.bmp", "image/bmp", olive},     {"tiled.tiff", "image/tiff", olive},
        {"cmyk16.tiff", "image/tiff", olive}, {"rgb565.bmp", "image/bmp", "\x00\x7D\x84\xFF"s},
    };
    for (const auto& k : cases) {
        ClipboardShell c;
        auto bytes = read_file(std::filesystem::path(CLIPBOARD_FIXTURES) / k.file);
        auto answer = c.write(Json{{"items", {item(nullptr, nullptr, {file(k.file, k.mime, bytes)})}}});
        ASSERT_EQ(json_value(answer), nullptr) << k.file << ": " << error_text(answer);
        auto dib = c.format(CF_DIB);
        ASSERT_TRUE(dib) << k.file << ": no bitmap";
        ASSERT_EQ(dib->size(), 40u + 3 * 2 * 4) << k.file;
        EXPECT_EQ(dib->substr(40 + 8, 4), k.last) << k.file;
        EXPECT_EQ(dib->substr(40 + 12 + 4, 4), "\xFF\x00\x00\xFF"s) << k.file << ": the top row's blue pixel";
        auto png = c.format(c.registered("PNG"));
        ASSERT_TRUE(png) << k.file;
        auto decoded = clipboard::decode_image(*png);
        ASSERT_TRUE(decoded) << k.file;
        EXPECT_EQ(decoded->width, 3u) << k.file;
    }
}

TEST(ClipboardWrite, RefusesWhatExceedsTheLimits) {
    ClipboardShell c;
    Json many_items = Json::array();
    for (int i = 0; i < 101; ++i) many_items.push_back(item("x"));
    Json many_files = Json::array();
    for (int i = 0; i < 101; ++i) many_files.push_back(file("f", "text/plain", "x"));
    DWORD before = GetClipboardSequenceNumber();
    EXPECT_EQ(error_text(c.write(Json{{"items", many_items}})), "Clipboard too large");
    EXPECT_EQ(error_text(c.write(Json{{"items", {item(nullptr, nullptr, many_files)}}})), "Clipboard too large");
    EXPECT_EQ(error_text(c.write(Json{
                  {"items", {item(nullptr, nullptr, {Json{{"name", "f"}, {"mimeType", "x"}, {"base64", "QR=="}}})}}})),
              "Invalid last symbol 82, offset 1.");
    EXPECT_EQ(GetClipboardSequenceNumber(), before) << "the clipboard is untouched";
    // The 100 files staged before the 101st go with the failed write.
    std::size_t staged = 0;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(c.shell.app().paths().cache / "clipboard"))
        staged += entry.is_regular_file();
    EXPECT_EQ(staged, 0u);
}

// The size limits, scaled down so that each case is cheap; the commands use the full ones.
TEST(ClipboardWrite, RefusesWhatExceedsTheSizeLimits) {
    clipboard_windows::WriteLimits full;
    EXPECT_EQ(full.json, 268'435'456u);
    EXPECT_EQ(full.file_base64, 178'956'974u);
    EXPECT_EQ(full.total_bytes, 134'217'728u);
    ClipboardShell c;
    const clipboard_windows::WriteLimits limits{4'096, 1'002, 600};
    auto write = [&](clipboard::Transfer transfer) {
        auto written = clipboard_windows::write_clipboard(c.shell.app(), transfer, limits);
        return written ? std::string("ok") : written.error();
    };
    auto with_files = [](std::vector<clipboard::FileData> files) {
        clipboard::Transfer transfer;
        transfer.items.push_back(clipboard::Item{std::nullopt, std::nullopt, std::nullopt, std::move(files)});
        return transfer;
    };
    auto base64_of = [](std::size_t characters) {
        return clipboard::FileData{"f", "text/plain", std::string(characters, 'A')};
    };
    // Over the Base64 limit, refused before decoding; at it, the decoder's own complaint.
    EXPECT_EQ(write(with_files({base64_of(1'003)})), "Clipboard too large");
    EXPECT_EQ(write(with_files({base64_of(1'002)})), "Invalid input length: 1002");
    // The decoded total over all files: 600 bytes are written, 601 are not.
    auto bytes = [](std::size_t n) {
        return clipboard::FileData{"f", "text/plain", platform::base64_encode(std::string(n, 'z'))};
    };
    EXPECT_EQ(write(with_files({bytes(300), bytes(300)})), "ok");
    EXPECT_EQ(write(with_files({bytes(300), bytes(301)})), "Clipboard too large");

    // The JSON's bytes, not the text's characters: a control character is written as six.
    clipboard::Transfer text;
    text.items.push_back(clipboard::Item{std::string(), std::nullopt, std::nullopt, {}});
    std::size_t overhead = platform::dump_json(clipboard::to_json(text)).size();
    std::size_t room = limits.json - overhead;
    text.items[0].text = std::string(room / 6, '\x01') + std::string(room % 6, 'x');
    ASSERT_EQ(platform::dump_json(clipboard::to_json(text)).size(), limits.json);
    EXPECT_EQ(write(text), "ok");
    text.items[0].text->push_back('x');
    EXPECT_EQ(write(text), "Clipboard too large");
}

TEST(ClipboardWrite, FailuresFreeEveryHandleTheClipboardDidNotTake) {
    auto content = Json{{"items", {item("t", "<b>", {file("a.txt", "text/plain", "a")})}}, {"nalvos", "n"}};
    struct Case {
        const char* name;
        std::function<void()> arrange;
        const char* error;
        bool text_placed;  // the formats handed over before the refusal stay
    };
    const Case cases[] = {
        {"allocation", [] { emulation::fail_allocations(1, 2); }, "Clipboard allocation failed", false},
        {"registration", [] { emulation::fail_registration(true); }, "Clipboard format registration failed", false},
        {"busy", [] { emulation::hold_open_by_other_program(true); }, "Clipboard is busy", false},
        {"empty", [] { emulation::fail_empty_clipboard(true); }, "Clipboard write failed", false},
        {"set data", [] { emulation::refuse_format(CF_HDROP); }, "Clipboard write incomplete", true},
    };
    for (const auto& k : cases) {
        ClipboardShell c;
        c.place({{CF_TEXT, "before"}});
        k.arrange();
        EXPECT_EQ(error_text(c.write(content)), k.error) << k.name;
        emulation::hold_open_by_other_program(false);
        EXPECT_FALSE(emulation::is_open()) << k.name;
        EXPECT_EQ(emulation::caller_owned_handles(), 0u) << k.name;
        EXPECT_EQ(c.format(CF_TEXT).has_value(), !k.text_placed) << k.name;
        EXPECT_EQ(c.format(CF_UNICODETEXT).has_value(), k.text_placed) << k.name;
    }
}

// Every file below the staging folder with what it holds.
std::map<std::filesystem::path, std::string> staged_files(ClipboardShell& c) {
    std::map<std::filesystem::path, std::string> files;
    auto staging = c.shell.app().paths().cache / "clipboard";
    if (!std::filesystem::exists(staging)) return files;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(staging))
        if (entry.is_regular_file()) files[entry.path()] = read_file(entry.path());
    return files;
}

// The clipboard keeps offering what it offered before a write failed, its files included; a
// failed write leaves nothing on disk unless the clipboard already names its files.
TEST(ClipboardWrite, AFailedWriteLeavesTheClipboardsFilesAndNothingOfItsOwn) {
    auto one = Json{{"items", {item("one", nullptr, {file("one.txt", "text/plain", "first")})}}};
    auto bad_second = Json{{"items",
                            {item(nullptr, nullptr,
                                  {file("a.txt", "text/plain", "a"),
                                   Json{{"name", "b.txt"}, {"mimeType", "text/plain"}, {"base64", "@@@@"}}})}}};
    auto with_image =
        Json{{"items",
              {item("t", nullptr, {file("dot.png", "image/png", png_of(platform::RgbaImage{1, 1, {1, 2, 3, 4}}))})}}};
    enum class After { as_before, emptied, names_the_failed_write };
    struct Case {
        const char* name;
        Json content;
        std::function<void(ClipboardShell&)> arrange;
        const char* error;
        After clipboard;
    };
    auto staging = [](ClipboardShell& c) { return c.shell.app().paths().cache / "clipboard"; };
    const Case cases[] = {
        {"a second file that does not decode", bad_second, [](ClipboardShell&) {}, "Invalid symbol 64, offset 0.",
         After::as_before},
        {"a full disk", with_image,
         [&](ClipboardShell& c) { file_faults::fail_below(staging(c), file_faults::Call::write, ENOSPC); },
         "No space left on device (os error 28)", After::as_before},
        {"a full disk at the sync", with_image,
         [&](ClipboardShell& c) { file_faults::fail_below(staging(c), file_faults::Call::fsync, ENOSPC); },
         "No space left on device (os error 28)", After::as_before},
        {"no owner window", with_image,
         [](ClipboardShell& c) {
             for (const char* label : {"main", "quick-nalvo"})
                 if (auto window = c.shell.app().get_window(label)) (void)window->destroy();
             c.shell.desktop().pump();
         },
         "No clipboard owner", After::as_before},
        {"allocation", with_image, [](ClipboardShell&) { emulation::fail_allocations(1, 1); },
         "Clipboard allocation failed", After::as_before},
        {"registration", with_image, [](ClipboardShell&) { emulation::fail_registration(true); },
         "Clipboard format registration failed", After::as_before},
        {"busy", with_image, [](ClipboardShell&) { emulation::hold_open_by_other_program(true); }, "Clipboard is busy",
         After::as_before},
        {"empty", with_image, [](ClipboardShell&) { emulation::fail_empty_clipboard(true); }, "Clipboard write failed",
         After::as_before},
        {"the file list refused", with_image, [](ClipboardShell&) { emulation::refuse_format(CF_HDROP); },
         "Clipboard write incomplete", After::emptied},
        {"a format after the file list refused", with_image,
         [](ClipboardShell& c) { emulation::refuse_format(c.registered("PNG")); }, "Clipboard write incomplete",
         After::names_the_failed_write},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        ClipboardShell c;
        ASSERT_EQ(json_value(c.write(one)), nullptr);
        const auto first = staged_files(c);
        ASSERT_EQ(first.size(), 1u);
        ASSERT_EQ(listed_files(), std::vector<std::filesystem::path>{first.begin()->first});
        // Twice: the second failure is the one that used to take the first write's files away.
        for (int attempt = 0; attempt < 2; ++attempt) {
            k.arrange(c);
            EXPECT_EQ(error_text(c.write(k.content)), k.error) << "attempt " << attempt;
            file_faults::clear();
            emulation::hold_open_by_other_program(false);
            emulation::fail_registration(false);
            emulation::fail_empty_clipboard(false);
            emulation::refuse_format(0);
        }
        auto after = staged_files(c);
        auto listed = listed_files();
        for (const auto& [path, bytes] : first) {
            EXPECT_TRUE(after.contains(path) && after.at(path) == bytes) << "the first write's " << path;
        }
        switch (k.clipboard) {
        case After::as_before:
            EXPECT_EQ(listed, std::vector<std::filesystem::path>{first.begin()->first});
            EXPECT_EQ(after, first) << "the failed writes left files behind";
            if (c.shell.app().get_window("main")) {
                auto back = c.read();
                EXPECT_FALSE(is_error(back)) << error_text(back);
                if (!is_error(back)) {
                    EXPECT_EQ(json_value(back)["items"][0]["files"][0]["base64"], platform::base64_encode("first"));
                }
            }
            break;
        case After::emptied:
            EXPECT_TRUE(listed.empty());
            EXPECT_EQ(after, first) << "the failed writes left files behind";
            break;
        case After::names_the_failed_write:
            // Each attempt's list went out before the refusal, so their files stay.
            ASSERT_EQ(listed.size(), 1u);
            EXPECT_EQ(listed[0].filename(), "dot.png");
            EXPECT_TRUE(after.contains(listed[0]));
            EXPECT_EQ(after.size(), 3u);
            break;
        }
    }
}

// A process killed while it stages a file leaves no part of it under the file's name, not even
// once the shell has started again.
TEST(ClipboardWrite, AKillWhileStagingLeavesNoPartialFile) {
    const std::size_t kSize = 8 << 20;
    struct Folder {
        std::filesystem::path path = make_temp_dir();
        ~Folder() { std::filesystem::remove_all(path); }
    } folder;
    const auto& root = folder.path;
    std::string probe = STAGING_KILL_PROBE;
    std::string size = std::to_string(kSize);
    char* argv[] = {probe.data(), const_cast<char*>(root.c_str()), size.data(), nullptr};
    pid_t child = -1;
    ASSERT_EQ(posix_spawn(&child, probe.c_str(), nullptr, nullptr, argv, environ), 0);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "status " << status;

    auto partial = [&](const char* when) {
        std::vector<std::string> found;
        for (const auto& entry : std::filesystem::recursive_directory_iterator(root))
            if (entry.is_regular_file() && entry.path().filename() == "photo.png" && entry.file_size() != kSize)
                found.push_back(entry.path().string() + " (" + std::to_string(entry.file_size()) + " bytes)");
        EXPECT_TRUE(found.empty()) << when << ": " << ::testing::PrintToString(found);
    };
    partial("after the kill");
    {
        ShellFixture restarted(root, {"nalvo-desktop"});
        ASSERT_TRUE(restarted.start());
        restarted.app().blocking_pool().wait_idle();
        partial("after the restart");
        auto written = restarted.invoke(
            "main", "clipboard_write",
            {{"content", Json{{"items", {item(nullptr, nullptr, {file("next.txt", "text/plain", "next")})}}}}});
        EXPECT_EQ(json_value(written), nullptr) << error_text(written);
        auto listed = listed_files();
        ASSERT_EQ(listed.size(), 1u);
        EXPECT_EQ(read_file(listed[0]), "next");
        emulation::reset();
    }
}

TEST(ClipboardWrite, ArgumentErrorsNameTheArgument) {
    ClipboardShell c;
    EXPECT_EQ(
        error_text(c.shell.invoke("main", "clipboard_write", Json::object())),
        "invalid args `content` for command `clipboard_write`: command clipboard_write missing required key content");
    EXPECT_EQ(error_text(c.write(Json::object())),
              "invalid args `content` for command `clipboard_write`: missing field `items`");
    EXPECT_EQ(error_text(c.write(Json{{"items", {item(nullptr, nullptr, nullptr)}}})),
              "invalid args `content` for command `clipboard_write`: invalid type: null, expected a sequence");
    // Read from the body as the transport reads it: a key repeated in the record is the
    // argument's own error; one repeated in a member that no command takes is ignored.
    auto body = [&](const char* text) { return c.shell.desktop().invoke_json_body("main", "clipboard_write", text); };
    EXPECT_EQ(error_text(body(R"({"content":{"items":[],"items":[]}})")),
              "invalid args `content` for command `clipboard_write`: duplicate field `items`");
    EXPECT_EQ(
        error_text(body(R"({"content":{"items":[{"files":[{"name":"a","mimeType":"t","base64":"","name":"b"}]}]}})")),
        "invalid args `content` for command `clipboard_write`: duplicate field `name`");
    EXPECT_TRUE(json_value(body(R"({"content":{"items":[]},"other":{"k":1,"k":2}})")).is_null());
    EXPECT_EQ(error_text(body(R"({"content":{"items":[]},"content":{"items":[]}})")),
              "invalid JSON arguments: duplicate field `content`");
}

TEST(ClipboardWrite, NeedsAnOwnerWindowAfterStaging) {
    ClipboardShell c;
    for (const char* label : {"main", "quick-nalvo"})
        if (auto window = c.shell.app().get_window(label)) {
            ASSERT_TRUE(window->destroy());
        }
    c.shell.desktop().pump();
    EXPECT_EQ(error_text(c.write(Json{{"items", {item(nullptr, nullptr, {file("a.txt", "text/plain", "a")})}}})),
              "No clipboard owner");
    EXPECT_TRUE(std::filesystem::exists(c.shell.app().paths().cache / "clipboard")) << "the files are staged first";
}

} // namespace
} // namespace nalvo::testing
