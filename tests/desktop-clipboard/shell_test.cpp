// The shell's clipboard commands over a desktop clipboard (a stand-in host on the headless
// desktop): another program's copy reaches the page at the first read, and the page's copy
// goes out as one publish of every format.
#include <gtest/gtest.h>

#include <platform/url.hpp>
#include <platform/win32_clipboard_formats.hpp>
#include <platform/win32_clipboard_service.hpp>

#include "clipboard/base64.hpp"
#include "clipboard/clipboard_fixture.hpp"
#include "clipboard/image_codec.hpp"
#include "stand_in_host.hpp"

namespace nalvo::testing {
namespace {

using namespace platform::win32;
using platform::Json;

// Two pixels of four bytes each; the second has alpha 128, so the byte comparison after the PNG
// round trip also checks that partial alpha comes through.
const platform::RgbaImage kImage{2, 1, {255, 0, 0, 255, 0, 0, 255, 128}};

struct DesktopClipboardShell {
    // Members are built before the body runs, so host already exists when it is installed; c is
    // built before the install.
    DesktopClipboardShell() { emulation::install_system_host(host); }
    ClipboardShell c;
    std::shared_ptr<desktop_clipboard::StandInHost> host = std::make_shared<desktop_clipboard::StandInHost>();
};

TEST(DesktopClipboardShell, AnotherProgramsCopyReachesThePageAtTheFirstRead) {
    DesktopClipboardShell d;
    d.host->contents = {{CF_UNICODETEXT, "", unicode_text_bytes("from elsewhere")},
                        {0, "HTML Format", html_format_of("<b>x</b>")},
                        {CF_DIB, "", dib_from_rgba(kImage)}};
    // Moving the host's change count from 0 to 1 reports another program's copy, which the first
    // read then imports.
    d.host->changes = 1;
    auto answer = d.c.read();
    ASSERT_FALSE(is_error(answer)) << error_text(answer);
    auto item = json_value(answer)["items"][0];
    EXPECT_EQ(item["text"], "from elsewhere");
    EXPECT_EQ(item["html"], "<b>x</b>");
    // The DIB among the host's formats comes back as one file, base64 PNG.
    ASSERT_EQ(item["files"].size(), 1u) << "the image, read through the framework's clipboard";
    auto png = clipboard::base64_decode(item["files"][0]["base64"].get<std::string>());
    ASSERT_TRUE(png);
    // Decoding the PNG back to RGBA must give kImage's exact bytes, so the DIB to PNG path keeps
    // every channel.
    EXPECT_EQ(clipboard::to_rgba8(*clipboard::decode_image(*png)).rgba, kImage.rgba);
    EXPECT_EQ(d.host->fetches, 1) << "the rich read and the image read share one fetch";
    // The change count is still 1, so the second read uses the store's copy and fetches nothing
    // more.
    EXPECT_EQ(json_value(d.c.read())["items"][0]["text"], "from elsewhere");
    EXPECT_EQ(d.host->fetches, 1);
}

TEST(DesktopClipboardShell, ThePagesCopyIsPublishedOnceWithEveryFormat) {
    DesktopClipboardShell d;
    // Same pixels as kImage, encoded to PNG to stand as a file the page copies.
    auto png = *clipboard::encode_png(
        clipboard::DecodedImage{2, 1, 4, 8, std::string(kImage.rgba.begin(), kImage.rgba.end())});
    Json file{{"name", "dot.png"}, {"mimeType", "image/png"}, {"base64", platform::base64_encode(png)}};
    auto answer =
        d.c.write(Json{{"items", {Json{{"text", "t"}, {"html", "<i>h</i>"}, {"url", nullptr}, {"files", {file}}}}}});
    ASSERT_FALSE(is_error(answer)) << error_text(answer);
    ASSERT_EQ(d.host->published.size(), 1u);
    std::vector<std::string> names;
    for (const auto& format : d.host->published[0].formats)
        names.push_back(format.name.empty() ? std::to_string(format.format) : format.name);
    // One publish in this order: Unicode text, the registered HTML, the file list, the registered
    // PNG, then the DIB.
    EXPECT_EQ(names, (std::vector<std::string>{"13", "HTML Format", "15", "PNG", "8"}));
    const auto& formats = d.host->published[0].formats;
    EXPECT_EQ(text_of_unicode_bytes(formats[0].bytes), "t");
    EXPECT_EQ(fragment_of_html_format(formats[1].bytes), "<i>h</i>");
    auto paths = paths_of_dropfiles(formats[2].bytes);
    ASSERT_EQ(paths.size(), 1u);
    // Only the file name ending is checked, since the directory the file is written to is not
    // fixed here.
    EXPECT_TRUE(std::u16string_view(paths[0]).ends_with(u"/dot.png"));
    // Writing never needs to fetch the host's contents.
    EXPECT_EQ(d.host->fetches, 0);
}

} // namespace
} // namespace nalvo::testing
