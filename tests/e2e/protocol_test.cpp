// The linux desktop's protocol rules without a desktop: content types, byte ranges, the
// command path's acceptance, page scripts, tray labels and the XDG folders.
#include <gtest/gtest.h>

#include "protocol.hpp"

namespace platform::linux_desktop {
namespace {

TEST(DesktopProtocol, ContentTypeFollowsTheResolvedKey) {
    // The extension is matched without regard to case (App.JS, photo.JPEG, index.M3U8); a dot in a
    // folder name or a leading dot starts no extension, so those fall to the default.
    const std::pair<const char*, const char*> cases[] = {
        {"/index.html", "text/html; charset=utf-8"},
        {"/assets/App.JS", "text/javascript; charset=utf-8"},
        {"/m.mjs", "text/javascript; charset=utf-8"},
        {"/a.css", "text/css; charset=utf-8"},
        {"/w/engine.wasm", "application/wasm"},
        {"/f.woff2", "font/woff2"},
        {"/clip.mov", "video/quicktime"},
        {"/v.webm", "video/webm"},
        {"/site.webmanifest", "application/manifest+json"},
        {"/photo.JPEG", "image/jpeg"},
        {"/dir.v2/LICENSE", "application/octet-stream"},
        {"/.hidden", "application/octet-stream"},
        {"/x.unknown", "application/octet-stream"},
        {"/desktop-release.json", "application/json"},
        {"/hls/segment-0.ts", "video/mp2t"},
        {"/hls/index.M3U8", "application/vnd.apple.mpegurl"},
        {"/dash/chunk-1.m4s", "video/iso.segment"},
        {"/dash/manifest.mpd", "application/dash+xml"},
        // Not in the table: what the desktop's MIME database says.
        {"/web/viewer.PDF", "application/pdf"},
        {"/fonts/f.pfb", "application/x-font-type1"},
        {"/data/table.csv", "text/csv; charset=utf-8"},
        {"/l10n/en-US/viewer.xml", "application/xml"},
        {"/l10n/en-US/viewer.ftl", "application/octet-stream"},
    };
    for (const auto& [key, type] : cases) EXPECT_EQ(content_type_for(key), type) << key;
}

TEST(DesktopProtocol, RangeRequests) {
    // A start at or past the end, any range of an empty body and a zero suffix are unsatisfiable;
    // a reversed, multiple, non-byte, malformed or overflowing range is ignored and answered as
    // whole.
    struct Case {
        const char* header;
        std::uint64_t size;
        RangeKind kind;
        ByteRange range;
    };
    // Ranges are inclusive and clamped to the size: 8-100 of 10 bytes is 8-9, the suffix -3 is 7-9
    // and -20 is the whole 0-9.
    const Case cases[] = {
        {nullptr, 10, RangeKind::whole, {}},
        {"bytes=0-3", 10, RangeKind::partial, {0, 3}},
        {"bytes=5-", 10, RangeKind::partial, {5, 9}},
        {"bytes=8-100", 10, RangeKind::partial, {8, 9}},
        {"bytes=-3", 10, RangeKind::partial, {7, 9}},
        {"bytes=-20", 10, RangeKind::partial, {0, 9}},
        {"Bytes=2-2", 10, RangeKind::partial, {2, 2}},
        {"bytes=10-", 10, RangeKind::unsatisfiable, {}},
        {"bytes=0-0", 0, RangeKind::unsatisfiable, {}},
        {"bytes=-0", 10, RangeKind::unsatisfiable, {}},
        {"bytes=3-1", 10, RangeKind::whole, {}},
        {"items=0-1", 10, RangeKind::whole, {}},
        {"bytes=0-1,3-4", 10, RangeKind::whole, {}},
        {"bytes=abc", 10, RangeKind::whole, {}},
        {"bytes=1-x", 10, RangeKind::whole, {}},
        {"bytes=99999999999999999999-", 10, RangeKind::whole, {}},
    };
    for (const auto& c : cases) {
        // A null header stands for a request without a Range header.
        auto header = c.header ? std::optional<std::string_view>(c.header) : std::nullopt;
        auto answer = evaluate_range(header, c.size);
        EXPECT_EQ(answer.kind, c.kind) << (c.header ? c.header : "(none)");
        // Other kinds are checked by their kind alone.
        if (c.kind == RangeKind::partial) {
            EXPECT_EQ(answer.range, c.range) << c.header;
        }
    }
}

TEST(DesktopProtocol, PercentDecoding) {
    EXPECT_EQ(percent_decode("a%20b"), "a b");
    EXPECT_EQ(percent_decode("plugin%7Ccmd"), "plugin|cmd");
    // Escapes decode to bytes, so a UTF-8 sequence of three escapes yields one character.
    EXPECT_EQ(percent_decode("%E2%9C%93"), "\u2713");
    // Bad hex digits, a cut-short escape and an escaped NUL each give no result.
    for (const char* bad : {"%zz", "%4", "%", "a%00b"}) EXPECT_FALSE(percent_decode(bad)) << bad;
}

TEST(DesktopProtocol, CommandRequestsAreAcceptedOnlyFromTheAppWithTheToken) {
    const std::string token = "0123456789abcdef0123456789abcdef";
    // A request the checks accept; each case below changes one fact of it.
    auto good = [&] {
        IpcRequestFacts facts;
        facts.method = "POST";
        facts.uri = "nalvo://localhost/__nalvo_ipc__/plugin%7Ccmd?x=1";
        facts.referer = "nalvo://localhost/index.html";
        facts.token = token;
        facts.expected_token = token;
        facts.page_uri = "nalvo://localhost/#/quick-nalvo";
        return facts;
    };
    auto accepted = check_ipc_request(good());
    ASSERT_TRUE(std::holds_alternative<std::string>(accepted));
    // The command is the decoded path after the IPC prefix, with the query left out.
    EXPECT_EQ(std::get<std::string>(accepted), "plugin|cmd");

    struct Case {
        const char* name;
        std::function<void(IpcRequestFacts&)> change;
        int status;  // 0: accepted
    };
    // 405 is for any method but POST, 403 for a foreign origin, referer, page or token, 400 for an
    // empty or malformed command and 404 for another host; a missing Referer or the app's own
    // Origin still passes.
    const Case cases[] = {
        {"same-origin request without a Referer", [](auto& f) { f.referer.reset(); }, 0},
        {"own Origin", [](auto& f) { f.origin = "nalvo://localhost"; }, 0},
        {"GET", [](auto& f) { f.method = "GET"; }, 405},
        {"preflight", [](auto& f) { f.method = "OPTIONS"; }, 405},
        {"foreign origin", [](auto& f) { f.origin = "https://evil.example"; }, 403},
        {"opaque origin of a sandboxed frame", [](auto& f) { f.origin = "null"; }, 403},
        {"look-alike host", [](auto& f) { f.origin = "nalvo://localhost.evil"; }, 403},
        {"foreign referer", [](auto& f) { f.referer = "https://evil.example/"; }, 403},
        {"window left the app", [](auto& f) { f.page_uri = "https://evil.example/"; }, 403},
        {"no token", [](auto& f) { f.token.reset(); }, 403},
        {"wrong token", [](auto& f) { f.token = std::string(32, '0'); }, 403},
        {"token prefix", [&](auto& f) { f.token = token.substr(0, 31); }, 403},
        {"window without a token",
         [](auto& f) {
             // An empty expected token matches nothing, not even an empty token.
             f.expected_token.clear();
             f.token = "";
         },
         403},
        {"empty command", [](auto& f) { f.uri = "nalvo://localhost/__nalvo_ipc__/"; }, 400},
        {"malformed escape", [](auto& f) { f.uri = "nalvo://localhost/__nalvo_ipc__/a%zz"; }, 400},
        {"other host", [](auto& f) { f.uri = "nalvo://other/__nalvo_ipc__/cmd"; }, 404},
    };
    // Each case starts from a fresh good(); refusing a 31-character prefix of the token shows that
    // the whole token is compared.
    for (const auto& c : cases) {
        auto facts = good();
        c.change(facts);
        auto result = check_ipc_request(facts);
        if (c.status == 0) {
            EXPECT_TRUE(std::holds_alternative<std::string>(result)) << c.name;
        } else {
            // ASSERT so that std::get cannot throw on an accepted result.
            ASSERT_TRUE(std::holds_alternative<IpcRefusal>(result)) << c.name;
            EXPECT_EQ(std::get<IpcRefusal>(result).status, c.status) << c.name;
        }
    }
}

TEST(DesktopProtocol, AppOrigin) {
    // Only this exact host with no port counts, whatever path, query or fragment follows.
    for (const char* uri :
         {"nalvo://localhost", "nalvo://localhost/", "nalvo://localhost/a/b?c#d", "nalvo://localhost#/q"})
        EXPECT_TRUE(is_app_origin_uri(uri)) << uri;
    for (const char* uri : {"nalvo://localhost.evil/", "nalvo://localhostx", "nalvo://localhost:8080/",
                            "https://localhost/", "about:blank", ""})
        EXPECT_FALSE(is_app_origin_uri(uri)) << uri;
}

TEST(DesktopProtocol, ScriptsCallThePageApiWithJsonArguments) {
    struct Case {
        PageCall call;
        std::string_view function;
        std::string arguments;
    };
    // Arguments are a JSON array; </script> and U+2028 stay as they are inside the JSON string,
    // and the largest 64-bit value keeps every digit.
    const Case cases[] = {
        {event_script("a:b", std::nullopt, Json{{"x", 1}}), "__event", R"(["a:b",null,{"x":1}])"},
        {event_script("a:b", "quick-nalvo", Json("</script>\u2028")), "__event",
         "[\"a:b\",\"quick-nalvo\",\"</script>\u2028\"]"},
        {channel_script(18446744073709551615ull, Json::array({1})), "__channel", "[18446744073709551615,[1]]"},
        {focus_script(false), "__focus", "[false]"},
    };
    for (const auto& c : cases) {
        // The body parses its arguments from a as JSON and calls the page API only if
        // window.__NALVO_IPC__ exists.
        EXPECT_EQ(c.call.body, "window.__NALVO_IPC__&&window.__NALVO_IPC__." + std::string(c.function) +
                                   "(...JSON.parse(a));return function () {};");
        EXPECT_EQ(c.call.arguments, c.arguments);
    }
    // The body is the same text for every message, so the page compiles it once.
    EXPECT_EQ(event_script("x", std::nullopt, 1).body.data(), event_script("y", "main", Json::array()).body.data());
    // init_line writes a JSON object with the quote in the label escaped.
    EXPECT_EQ(init_line("a\"b", "t"), "window.__NALVO_IPC_INIT__ = {\"label\":\"a\\\"b\",\"token\":\"t\"};\n");
}

TEST(DesktopProtocol, MenuLabelsAreShownLiterally) {
    // Each underscore is doubled, and text without one is left alone.
    EXPECT_EQ(escape_menu_label("Show_Main"), "Show__Main");
    EXPECT_EQ(escape_menu_label("__"), "____");
    EXPECT_EQ(escape_menu_label("Quit"), "Quit");
}

TEST(DesktopProtocol, XdgFolders) {
    // XDG_DATA_HOME is relative and so ignored, which makes local_data fall back to
    // HOME/.local/share.
    std::map<std::string, std::string> env = {{"HOME", "/home/u"},
                                              {"XDG_CONFIG_HOME", "/c"},
                                              {"XDG_DATA_HOME", "relative/ignored"},
                                              {"XDG_RUNTIME_DIR", "/run/user/7"}};
    // lookup reads env by reference, so the erases below change what the second xdg_paths call
    // sees.
    auto lookup = [&](const char* name) -> std::optional<std::string> {
        auto found = env.find(name);
        return found == env.end() ? std::nullopt : std::optional<std::string>(found->second);
    };
    // The fourth argument, none here, leaves downloads at HOME/Downloads; the fifth, the account's
    // home, stands in once HOME is gone.
    auto paths = xdg_paths("org.x", lookup, "/opt/app/bin/shell", std::nullopt, "/home/account");
    EXPECT_EQ(paths.roaming_data, "/c/org.x");
    EXPECT_EQ(paths.local_data, "/home/u/.local/share/org.x");
    EXPECT_EQ(paths.cache, "/home/u/.cache/org.x");
    EXPECT_EQ(paths.autostart, "/c/autostart");
    // Resources are the folder that holds the executable.
    EXPECT_EQ(paths.resources, "/opt/app/bin");
    EXPECT_EQ(paths.executable, "/opt/app/bin/shell");
    EXPECT_EQ(paths.downloads, "/home/u/Downloads");
    EXPECT_EQ(paths.runtime, "/run/user/7");

    // Without XDG_RUNTIME_DIR there is no runtime folder (no guessable one in /tmp), and
    // without HOME the account's home folder holds the others.
    env.erase("XDG_RUNTIME_DIR");
    env.erase("HOME");
    // This time the given download folder wins, and the account's home replaces the missing HOME.
    paths = xdg_paths("org.x", lookup, "/opt/app/bin/shell", "/data/dl", "/home/account");
    EXPECT_EQ(paths.runtime, "");
    EXPECT_EQ(paths.cache, "/home/account/.cache/org.x");
    EXPECT_EQ(paths.downloads, "/data/dl");
}

TEST(DesktopProtocol, DownloadFolderFromUserDirs) {
    // Only XDG_DOWNLOAD_DIR counts; $HOME at its start is replaced, an escaped quote becomes a
    // quote, letters beyond ASCII stay, and an unquoted or relative value gives none.
    const std::pair<const char*, std::optional<std::filesystem::path>> cases[] = {
        {"# comment\nXDG_DESKTOP_DIR=\"$HOME/Desktop\"\nXDG_DOWNLOAD_DIR=\"$HOME/Téléchargements\"\n",
         "/home/u/Téléchargements"},
        {"XDG_DOWNLOAD_DIR=\"/srv/dl\"", "/srv/dl"},
        {"XDG_DOWNLOAD_DIR=\"$HOME/a\\\"b\"", "/home/u/a\"b"},
        {"XDG_DOWNLOAD_DIR=relative", std::nullopt},
        {"XDG_DOWNLOAD_DIR=\"dl\"", std::nullopt},
        {"XDG_MUSIC_DIR=\"$HOME/Music\"", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& [text, expected] : cases) EXPECT_EQ(parse_user_dirs_download(text, "/home/u"), expected) << text;
}

TEST(DesktopProtocol, TokensAreFreshHex) {
    // Two tokens are drawn to check that calls do not repeat one.
    auto a = random_token(), b = random_token();
    EXPECT_EQ(a.size(), 32u);
    EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_NE(a, b);
}

} // namespace
} // namespace platform::linux_desktop
