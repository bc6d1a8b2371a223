/*
 * Tests app start-up and shell behaviour through a headless ShellFixture whose desktop records
 * each platform operation as a string in a log, can fail named operations on request, and runs
 * queued work when pumped. Most tests build a fixture from command-line arguments, call start,
 * then compare log entries, window states, tray labels or app state against exact expectations.
 * The helper entries filters the log by prefix, and kShowMain is the exact four-step sequence that
 * showing the main window is expected to produce. Several tests read or OR into the process-wide
 * nalvo::startup_flags, so its value at each start affects the outcome.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include "lib/lib.hpp"
#include "lib/run_events.hpp"
#include "quick_nalvo/review_state.hpp"
#include "scripts/embedded.hpp"
#include "scripts/window_scripts.hpp"
#include "shortcut/shortcut.hpp"
#include "support/file_bytes.hpp"
#include "support/shell_fixture.hpp"
#include "tray/tray.hpp"

namespace {

using nalvo::testing::ShellFixture;
using platform::Json;

// Showing the main window is expected to remove decorations, show, unminimize and focus, in this
// order. Tests compare logs against it exactly, so reordering these steps fails them.
const std::vector<std::string> kShowMain = {"window:main:set_decorations:false", "window:main:show",
                                            "window:main:unminimize", "window:main:set_focus"};

// The entries of the log that concern one prefix, in order.
std::vector<std::string> entries(const std::vector<std::string>& log, const std::string& prefix) {
    std::vector<std::string> out;
    // Matching is by prefix only, so "window:" collects the entries of every window and
    // "window:main:" those of the main window alone.
    for (const auto& line : log)
        if (line.starts_with(prefix)) out.push_back(line);
    return out;
}

// Dereferences the window without a check, so this is only called while the fixture's desktop
// holds a main window.
bool main_shown(ShellFixture& shell) { return shell.desktop().window("main")->state().visible; }

// Builds the app without starting it and expects exactly twelve registrations in this order,
// including three separate "state" entries between page-load and invoke-handler.
TEST(Assembly, RegistersInStartUpOrder) {
    auto root = nalvo::testing::make_temp_dir();
    auto builder = nalvo::assemble_app(std::make_unique<platform::headless::HeadlessDesktop>(root), {"nalvo"});
    std::vector<std::string> expected = {"single-instance", "autostart",      "clipboard", "opener",
                                         "global-shortcut", "page-load",      "state",     "state",
                                         "state",           "invoke-handler", "setup",     "window-event"};
    EXPECT_EQ(builder.registrations(), expected);
    // The builder is never started, so only the temporary folder needs removing.
    std::filesystem::remove_all(root);
}

// Only the exact tokens "--minimized" or "--native-inbox", in any position including the program
// path, keep the main window hidden. Matching is case-sensitive and allows no "=value" or suffix:
// "--minimized=1", "-minimized", "--Minimized" and "--native-inbox-x" all leave it shown.
TEST(Setup, FlagsDecideTheMainWindowAtReady) {
    struct Case {
        std::vector<std::string> args;
        bool shown;
    } cases[] = {
        {{"nalvo"}, true},
        {{"nalvo", "--minimized"}, false},
        {{"--minimized"}, false},  // the program path is scanned too
        {{"nalvo", "--native-inbox"}, false},
        {{"nalvo", "--native-inbox", "--minimized"}, false},
        {{"nalvo", "--minimized=1"}, true},
        {{"nalvo", "-minimized"}, true},
        {{"nalvo", "--Minimized"}, true},
        {{"nalvo", "--native-inbox-x"}, true},
        {{"nalvo", "x", "y", "--minimized", "z"}, false},
    };
    for (const auto& c : cases) {
        ShellFixture shell(c.args);
        ASSERT_TRUE(shell.start());
        std::string args;
        for (const auto& a : c.args) args += a + " ";
        EXPECT_EQ(main_shown(shell), c.shown) << args;
        // The kShowMainAtReady bit must agree with the window's visibility, so the flag and the
        // window cannot drift apart.
        EXPECT_EQ((nalvo::startup_flags().load() & nalvo::kShowMainAtReady) != 0, c.shown) << args;
        // A shown window must be shown exactly once, so a duplicate show call during start-up also
        // fails this check.
        EXPECT_EQ(entries(shell.desktop().log(), "window:main:show").size(), c.shown ? 1u : 0u) << args;
        // Either way the tray and both hidden windows exist.
        EXPECT_EQ(shell.desktop().tray_service().labels().size(), 5u);
        EXPECT_TRUE(shell.desktop().window("quick-nalvo"));
        EXPECT_FALSE(shell.desktop().window("quick-nalvo")->state().visible) << args;
    }
}

// Runs minimized so that no show steps come between the window entries and the first three can be
// checked by position.
TEST(Setup, BuildsBothWindowsHiddenWithTheirScripts) {
    ShellFixture shell({"nalvo", "--minimized"});
    ASSERT_TRUE(shell.start());
    auto log = shell.desktop().log();
    auto creates = entries(log, "window:");
    // With --minimized, the first window entries are expected to be both creations, main first,
    // and then the main window losing its decorations.
    ASSERT_GE(creates.size(), 3u);
    EXPECT_EQ(creates[0], "window:main:create");
    EXPECT_EQ(creates[1], "window:quick-nalvo:create");
    EXPECT_EQ(creates[2], "window:main:set_decorations:false");
    auto main = shell.desktop().window("main");
    std::string api = std::string(nalvo::scripts::page_api());
    // The main window's init script is the page API text followed by window_init_script(false).
    // The quick-nalvo window's script ends with the variant built from true instead.
    EXPECT_TRUE(main->init_script().starts_with(api));
    EXPECT_TRUE(main->init_script().ends_with(nalvo::window_init_script(false)));
    EXPECT_TRUE(shell.desktop().window("quick-nalvo")->init_script().ends_with(nalvo::window_init_script(true)));
    EXPECT_FALSE(main->state().decorations);
    auto script = nalvo::window_init_script(false);
    // The generated script must begin with the platform and distribution-channel globals in this
    // order, so pages can read them before anything else runs.
    EXPECT_TRUE(
        script.starts_with("window.__NALVO_DESKTOP_PLATFORM__ = \"windows\";\n"
                           "window.__NALVO_DISTRIBUTION_CHANNEL__ = \"direct\";\n"));
}

// A failure of any one of these four operations must make start return false, print the desktop's
// error text after a fixed prefix, and leave exit code 101.
TEST(Setup, FailuresOfTheTrayOrWindowsAreFatal) {
    for (const char* failing :
         {"tray:create", "window:main:create", "window:quick-nalvo:create", "window:main:set_decorations"}) {
        ShellFixture shell;
        shell.desktop().fail_operation(failing, "refused by the desktop");
        // Capture must begin before start so that the setup error printed during start is the only
        // captured text.
        testing::internal::CaptureStderr();
        EXPECT_FALSE(shell.start()) << failing;
        auto err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(err, "Failed to setup app: refused by the desktop\n") << failing;
        EXPECT_EQ(shell.desktop().exit_code(), 101) << failing;
    }
}

// Shows which shortcut settings files are accepted. An accepted file is an object with exactly the
// six expected keys in any order, or a six-element array, optionally surrounded by whitespace or
// led by a byte order mark. Unknown members are skipped whatever they contain. Everything else
// falls back to "Ctrl + Space": duplicate top-level keys (even unknown ones), a wrongly cased key,
// arrays of other lengths, trailing text, keycodes such as 70000, -1 or 57.5, a numeric flag, an
// invalid byte in the name, a NUL followed by text, empty text, and non-JSON text.
TEST(Setup, ShortcutSettingsFileOrTheDefault) {
    using namespace std::string_literals;
    struct Case {
        std::optional<std::string> content;  // none: no file
        const char* display;
    } cases[] = {
        {std::nullopt, "Ctrl + Space"},
        {R"({"keycode":30,"ctrlKey":true,"shiftKey":false,"altKey":true,"metaKey":false,"displayName":"Ctrl + Alt + A"})",
         "Ctrl + Alt + A"},
        {R"({"displayName":"Reordered","metaKey":false,"altKey":false,"shiftKey":true,"ctrlKey":true,"keycode":57})",
         "Reordered"},
        {R"({"keycode":57,"ctrlKey":true,"shiftKey":false,"altKey":false,"metaKey":false,"displayName":"Extra","other":[1,{"x":2}]})",
         "Extra"},
        // A skipped member is skipped whatever its value, repeated keys inside it included.
        {R"({"keycode":57,"ctrlKey":true,"shiftKey":false,"altKey":false,"metaKey":false,"displayName":"Skipped","other":{"x":1,"x":2}})",
         "Skipped"},
        {R"({"other":[{"x":{"y":1,"y":2}}],"keycode":57,"ctrlKey":true,"shiftKey":false,"altKey":false,"metaKey":false,"displayName":"Deep"})",
         "Deep"},
        {R"({"keycode":57,"ctrlKey":true,"shiftKey":false,"altKey":false,"metaKey":false,"displayName":"Other twice","other":1,"other":2})",
         "Ctrl + Space"},
        {"[30, true, true, false, false, \"Array form\"]", "Array form"},
        {" \r\n\t[30, true, true, false, false, \"Spaced\"] \n", "Spaced"},
        {R"({"keyCode":57,"ctrlKey":true,"shiftKey":false,"altKey":false,"metaKey":false,"displayName":"Capital"})",
         "Ctrl + Space"},
        {"[30, true, true, false, false, \"Seven\", 1]", "Ctrl + Space"},
        {"[30, true, true, false, false]", "Ctrl + Space"},
        {R"({"keycode":57,"ctrlKey":true,"shiftKey":false,"altKey":false,"metaKey":false,"displayName":"Trailing"} x)",
         "Ctrl + Space"},
        {R"({"keycode":57,"ctrlKey":true,"shiftKey":false,"altKey":false,"metaKey":false,"displayName":"Twice","displayName":"B"})",
         "Ctrl + Space"},
        {R"({"keycode":70000,"ctrlKey":true,"shiftKey":false,"altKey":false,"metaKey":false,"displayName":"Big"})",
         "Ctrl + Space"},
        {R"({"keycode":-1,"ctrlKey":true,"shiftKey":false,"altKey":false,"metaKey":false,"displayName":"Negative"})",
         "Ctrl + Space"},
        {R"({"keycode":57.5,"ctrlKey":true,"shiftKey":false,"altKey":false,"metaKey":false,"displayName":"Fraction"})",
         "Ctrl + Space"},
        {R"({"keycode":57,"ctrlKey":1,"shiftKey":false,"altKey":false,"metaKey":false,"displayName":"Number flag"})",
         "Ctrl + Space"},
        {"{\"keycode\":57,\"ctrlKey\":true,\"shiftKey\":false,\"altKey\":false,\"metaKey\":false,\"displayName\":\"\xff\"}",
         "Ctrl + Space"},
        {"{\"keycode\":57,\"ctrlKey\":true,\"shiftKey\":false,\"altKey\":false,\"metaKey\":false,\"displayName\":\"Nul\"}\0x"s,
         "Ctrl + Space"},
        // A byte order mark that an editor put at the start is skipped.
        {"\xEF\xBB\xBF{\"keycode\":57,\"ctrlKey\":true,\"shiftKey\":false,\"altKey\":false,\"metaKey\":false,\"displayName\":\"Marked\"}",
         "Marked"},
        {"not json", "Ctrl + Space"},
        {"", "Ctrl + Space"},
    };
    // Each case gets a fresh fixture so no earlier case's file or state carries over.
    for (const auto& c : cases) {
        ShellFixture shell({"nalvo", "--minimized"});
        auto folder = shell.app().paths().roaming_data;
        std::filesystem::create_directories(folder);
        // Written in binary mode so the bytes on disk match the case exactly, including the NUL
        // and the byte order mark. The temporary stream closes before start reads the file.
        if (c.content) std::ofstream(folder / "quick-nalvo-shortcut.json", std::ios::binary) << *c.content;
        ASSERT_TRUE(shell.start());
        auto labels = shell.desktop().tray_service().labels();
        // The first tray label embeds the shortcut's display name, so the label shows whichever
        // config start-up settled on.
        EXPECT_EQ(labels[0], std::string("Quick Capture (") + c.display + ")")
            << ::testing::PrintToString(c.content.value_or("<none>"));
        auto state = shell.app().state<nalvo::ShortcutState>();
        // The config is locked and dereferenced, so start-up must store a config even when the
        // file is rejected, namely the default.
        EXPECT_EQ((*state->config.lock())->displayName, c.display);
        // The file stays byte-for-byte unchanged even when it was rejected and the default was
        // used.
        if (c.content) {
            EXPECT_EQ(test_support::file_bytes(folder / "quick-nalvo-shortcut.json"), *c.content)
                << "the settings file is never changed by start-up";
        }
    }
}

// The settings text uses two-space indentation, this fixed key order and no trailing newline.
// Parsing it gives back an equal config, and the temporary path is the settings path with ".tmp"
// appended.
TEST(Shortcut, SettingsFileText) {
    nalvo::ShortcutConfig config{57416, true, true, false, false, "Ctrl + Shift + Up"};
    EXPECT_EQ(nalvo::shortcut_config_file_text(config),
              "{\n  \"keycode\": 57416,\n  \"ctrlKey\": true,\n  \"shiftKey\": true,\n  \"altKey\": false,\n"
              "  \"metaKey\": false,\n  \"displayName\": \"Ctrl + Shift + Up\"\n}");
    // Keycode 57416 round-trips here, while 70000 is rejected in the start-up cases above.
    EXPECT_EQ(nalvo::parse_shortcut_config_file(nalvo::shortcut_config_file_text(config)).value(), config);
    EXPECT_EQ(nalvo::shortcut_config_temp_path("/a/quick-nalvo-shortcut.json"), "/a/quick-nalvo-shortcut.json.tmp");
}

TEST(Tray, MenuLabelsAndHandlers) {
    ShellFixture shell({"nalvo", "--minimized"});
    ASSERT_TRUE(shell.start());
    auto tray_spec = shell.desktop().tray_service().tray_spec();
    ASSERT_TRUE(tray_spec);
    EXPECT_EQ(tray_spec->id, "main-tray");
    EXPECT_EQ(tray_spec->tooltip, "Nalvo");
    ASSERT_TRUE(tray_spec->icon);
    std::vector<std::string> ids;
    // Separators have no meaningful id, so they are recorded as "---" to match how the tray
    // service reports labels.
    for (const auto& item : tray_spec->menu) ids.push_back(item.separator ? "---" : item.id);
    EXPECT_EQ(ids, (std::vector<std::string>{"quick-capture", "open", "nalvo-direct-update", "---", "quit"}));
    auto labels = shell.desktop().tray_service().labels();
    EXPECT_EQ(labels, (std::vector<std::string>{"Quick Capture (Ctrl + Space)", "Open Nalvo",
                                                "Check for Updates\xE2\x80\xA6", "---", "Quit"}));
    // Start-up must register a QuickCaptureMenuItem state alongside the tray.
    EXPECT_TRUE(shell.app().state<nalvo::QuickCaptureMenuItem>());

    // Only a left-button click on release shows the main window. A button press, right or middle
    // clicks, a double click and pointer entry leave it alone.
    struct Click {
        platform::TrayIconEvent event;
        bool shows;
    } clicks[] = {
        {{platform::TrayIconEvent::Kind::click, platform::TrayIconEvent::Button::left,
          platform::TrayIconEvent::ButtonState::down},
         false},
        {{platform::TrayIconEvent::Kind::click, platform::TrayIconEvent::Button::right,
          platform::TrayIconEvent::ButtonState::up},
         false},
        {{platform::TrayIconEvent::Kind::click, platform::TrayIconEvent::Button::middle,
          platform::TrayIconEvent::ButtonState::up},
         false},
        {{platform::TrayIconEvent::Kind::double_click, platform::TrayIconEvent::Button::left,
          platform::TrayIconEvent::ButtonState::up},
         false},
        {{platform::TrayIconEvent::Kind::enter, platform::TrayIconEvent::Button::left,
          platform::TrayIconEvent::ButtonState::up},
         false},
        {{platform::TrayIconEvent::Kind::click, platform::TrayIconEvent::Button::left,
          platform::TrayIconEvent::ButtonState::up},
         true},
    };
    for (const auto& click : clicks) {
        // The log is taken before each event so the comparison sees only what that event caused.
        shell.desktop().take_log();
        shell.desktop().click_tray_icon(click.event);
        shell.desktop().pump();
        EXPECT_EQ(entries(shell.desktop().log(), "window:main:"), click.shows ? kShowMain : std::vector<std::string>{});
    }

    shell.desktop().take_log();
    // The window is hidden first so that "open" has to show it again for the check to pass.
    ASSERT_TRUE(shell.desktop().window("main")->hide());
    shell.desktop().click_tray_item("open");
    shell.desktop().pump();
    EXPECT_TRUE(main_shown(shell));
    // "nalvo-direct-update" starts a check: the update tests cover it against their own feed.
    for (const char* inert : {"Open", "unknown"}) {
        shell.desktop().take_log();
        shell.desktop().click_tray_item(inert);
        shell.desktop().pump();
        EXPECT_TRUE(entries(shell.desktop().log(), "window:").empty()) << inert;
    }
    // "quick-capture" presents the inbox reader (its page ready) and leaves the main window alone.
    ASSERT_FALSE(nalvo::testing::is_error(shell.invoke("quick-nalvo", "quick_nalvo_ready", {{"hasSession", true}})));
    shell.desktop().pump();
    ASSERT_FALSE(shell.desktop().window("quick-nalvo")->state().visible);
    shell.desktop().take_log();
    shell.desktop().click_tray_item("quick-capture");
    shell.desktop().pump();
    EXPECT_TRUE(shell.desktop().window("quick-nalvo")->state().visible);
    EXPECT_TRUE(shell.desktop().window("quick-nalvo")->state().focused);
    EXPECT_TRUE(entries(shell.desktop().log(), "window:main:").empty());
    shell.desktop().take_log();
    shell.desktop().click_tray_item("quit");
    shell.desktop().pump();
    // Quit is expected to unregister all shortcuts and then exit with status 0, with nothing else
    // logged.
    EXPECT_EQ(shell.desktop().log(), (std::vector<std::string>{"shortcut:unregister_all", "exit:0"}));
}

// A pending or delivered review of quick-nalvo that is not completed keeps the main window hidden
// at ready, and completion lifts that. A presented and ready entry alone does not hide it. Either
// startup flag being set before start also keeps it hidden.
TEST(Ready, ReviewHandOffsKeepTheMainWindowHidden) {
    struct Case {
        nalvo::ReviewEntry entry;
        std::uint8_t extra_flags;
        bool shown;
    } cases[] = {
        {{}, 0, true},
        {{.review_pending = true}, 0, false},
        {{.review_delivered = true}, 0, false},
        {{.review_pending = true, .review_completed = true}, 0, true},
        {{.review_delivered = true, .review_completed = true}, 0, true},
        {{.presented = true, .ready = true}, 0, true},
        {{}, nalvo::kNativeInboxStarted, false},
        {{}, nalvo::kMainShownAtReady, false},
    };
    for (const auto& c : cases) {
        ShellFixture shell;
        {
            // The block ends before start, so the lock on the review entries is released before
            // start-up reads them.
            auto map = shell.app().state<nalvo::ReviewState>()->entries.lock();
            (**map)["quick-nalvo"] = c.entry;
        }
        // The flags are ORed in before start so the ready step sees them already set.
        nalvo::startup_flags().fetch_or(c.extra_flags);
        ASSERT_TRUE(shell.start());
        EXPECT_EQ(main_shown(shell), c.shown);
        if (c.shown) {
            // When shown, the main window's entries must be its creation, the decoration step from
            // setup, and then the full show sequence, with nothing in between.
            EXPECT_EQ(entries(shell.desktop().log(), "window:main:"),
                      (std::vector<std::string>{"window:main:create", "window:main:set_decorations:false", kShowMain[0],
                                                kShowMain[1], kShowMain[2], kShowMain[3]}));
        }
    }
}

// Only an exact "--native-inbox" token anywhere in the second launch's arguments counts as a
// capture, and "--native-inbox=1" does not. Any other arguments bring the main window forward.
TEST(SecondLaunch, ShowsTheMainWindowOrAnnouncesACapture) {
    struct Case {
        std::vector<std::string> args;
        bool capture;
    } cases[] = {
        {{"nalvo"}, false},
        {{"nalvo", "--minimized"}, false},
        {{"nalvo", "--native-inbox=1"}, false},
        {{"nalvo", "--native-inbox"}, true},
        {{"--native-inbox"}, true},
        {{"nalvo", "a", "--native-inbox", "b"}, true},
    };
    for (const auto& c : cases) {
        ShellFixture shell({"nalvo", "--minimized"});
        ASSERT_TRUE(shell.start());
        shell.desktop().take_log();
        nalvo::handle_second_instance(shell.app(), c.args, "/");
        // Pumping runs the queued window and event work so the log holds its full effect.
        shell.desktop().pump();
        auto log = shell.desktop().log();
        // A capture is announced to both windows with a null payload, main first.
        if (c.capture) {
            // The capture hides the main window before the page hears of it.
            EXPECT_EQ(log, (std::vector<std::string>{"window:main:hide", "event:main:nalvo-native:capture:null",
                                                     "event:quick-nalvo:nalvo-native:capture:null"}));
        } else {
            EXPECT_EQ(log, kShowMain);
        }
    }
}

// Each step of showing the main window runs even when earlier ones fail. A failed step is logged
// with a ":failed" suffix.
TEST(ShowMainWindow, EveryStepRunsWhenOneFailsAndOrderHoldsFromAnotherThread) {
    ShellFixture shell({"nalvo", "--minimized"});
    ASSERT_TRUE(shell.start());
    shell.desktop().take_log();
    shell.desktop().fail_operation("window:main:set_decorations", "no");
    shell.desktop().fail_operation("window:main:unminimize", "no");
    nalvo::show_main_window(shell.app());
    EXPECT_EQ(shell.desktop().log(),
              (std::vector<std::string>{"window:main:set_decorations:false:failed", "window:main:show",
                                        "window:main:unminimize:failed", "window:main:set_focus"}));
    shell.desktop().clear_failures();
    shell.desktop().take_log();
    // A call from another thread is expected to produce the same ordered sequence once the desktop
    // is pumped.
    std::thread([&] { nalvo::show_main_window(shell.app()); }).join();
    shell.desktop().pump();
    EXPECT_EQ(shell.desktop().log(), kShowMain);

    // After the main window is destroyed, showing it is expected to do nothing and log nothing.
    ASSERT_TRUE(shell.desktop().window("main")->destroy());
    shell.desktop().pump();
    shell.desktop().take_log();
    nalvo::show_main_window(shell.app());
    EXPECT_TRUE(shell.desktop().log().empty());
}

// A failed shortcut unregistration must not stop the exit, and the status passed to exit becomes
// the desktop's exit code.
TEST(Exit, UnregistersShortcutsAndEndsWithTheStatus) {
    ShellFixture shell({"nalvo", "--minimized"});
    ASSERT_TRUE(shell.start());
    shell.desktop().fail_operation("shortcut:unregister_all", "service gone");
    shell.desktop().take_log();
    shell.app().exit(3);
    shell.desktop().pump();
    EXPECT_EQ(shell.desktop().log(), (std::vector<std::string>{"shortcut:unregister_all:failed", "exit:3"}));
    EXPECT_EQ(shell.desktop().exit_code(), 3);
}

// Restart is expected to unregister shortcuts, relaunch and only then exit, with the status
// recorded here.
TEST(Exit, RestartRelaunchesBeforeExiting) {
    ShellFixture shell({"nalvo", "--minimized"});
    ASSERT_TRUE(shell.start());
    shell.desktop().take_log();
    shell.app().restart();
    shell.desktop().pump();
    EXPECT_EQ(shell.desktop().log(),
              (std::vector<std::string>{"shortcut:unregister_all", "relaunch", "exit:2147483647"}));
}

// A review label is "quick-nalvo-review-" followed by an identifier of 1 to 80 characters. "A-1"
// and eighty "a"s pass, while an empty identifier, 81 characters, an underscore, a dot or
// non-ASCII bytes fail. A quick-nalvo label is exactly "quick-nalvo" or a valid review label,
// matched case-sensitively.
TEST(ReviewLabels, TheLabelRules) {
    std::string eighty(80, 'a');
    struct Case {
        std::string label;
        bool review;
        bool quick;
    } cases[] = {
        {"quick-nalvo", false, true},
        {"quick-nalvo-review-", false, false},
        {"quick-nalvo-review-A-1", true, true},
        {"quick-nalvo-review-" + eighty, true, true},
        {"quick-nalvo-review-" + eighty + "a", false, false},
        {"quick-nalvo-review-a_b", false, false},
        {"quick-nalvo-review-a.b", false, false},
        {"quick-nalvo-review-\xC3\xA4", false, false},
        {"Quick-nalvo", false, false},
        {"quick-nalvo1", false, false},
        {"main", false, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(nalvo::is_review_window_label(c.label), c.review) << c.label;
        EXPECT_EQ(nalvo::is_quick_nalvo_label(c.label), c.quick) << c.label;
    }
    // Building a label applies the same identifier rule and returns an error message instead of a
    // label when the rule fails.
    EXPECT_EQ(nalvo::review_window_label("A-1").value(), "quick-nalvo-review-A-1");
    EXPECT_EQ(nalvo::review_window_label("").error(), "Invalid review delivery identifier");
    EXPECT_EQ(nalvo::review_window_label(eighty + "a").error(), "Invalid review delivery identifier");
    nalvo::ReviewMap map;
    // Reading an entry for an unknown label gives a default entry without inserting it, as the
    // empty map afterwards shows.
    EXPECT_FALSE(nalvo::entry_for_read(map, "quick-nalvo").presented);
    EXPECT_TRUE(map.empty());
    // entry_for_change inserts the entry when needed, so a later read sees the change.
    nalvo::entry_for_change(map, "quick-nalvo").presented = true;
    EXPECT_TRUE(nalvo::entry_for_read(map, "quick-nalvo").presented);
}

} // namespace

namespace {

// With "--speech-smoke", start still returns true, but it prints the failure, leaves exit code 2,
// creates no tray or windows and leaves the startup flags at zero.
TEST(Setup, SpeechSelfTestReplacesTheWorkingState) {
    ShellFixture shell({"nalvo", "--minimized", "--speech-smoke"});
    testing::internal::CaptureStderr();
    ASSERT_TRUE(shell.start());
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Windows speech smoke failed: missing_fixture\n");
    EXPECT_EQ(shell.desktop().exit_code(), 2);
    EXPECT_FALSE(shell.desktop().tray_service().tray_spec());
    EXPECT_FALSE(shell.desktop().window("main"));
    EXPECT_FALSE(shell.desktop().window("quick-nalvo"));
    EXPECT_EQ(nalvo::startup_flags().load(), 0);
}

} // namespace
