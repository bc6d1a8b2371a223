/*
 * Exercises the global quick-capture shortcut through a QuickShell: registration at start-up, the
 * set_shortcut command, and the press-and-release watcher that toggles the quick-nalvo window.
 * set_shortcut registers the new combination before saving it to the roaming settings file, and on
 * any failure it registers the previous one again. Failures are injected through the desktop fake
 * with take_by_other_program and fail_operation. Each outcome is checked in the command's answer,
 * the registered accelerator list, the settings file, the tray label and stderr.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "quick/quick_fixture.hpp"
#include "shortcut/shortcut.hpp"
#include "support/file_bytes.hpp"

namespace {

using nalvo::testing::error_text;
using nalvo::testing::is_error;
using nalvo::testing::json_value;
using nalvo::testing::QuickShell;
using platform::Json;

// Keys match the JSON fields that set_shortcut takes and get_shortcut_config returns; keycode is a
// scan code as scan_code_key reads it (30 is A, 57 is Space).
Json config_json(int keycode, bool ctrl, bool shift, bool alt, bool meta, const std::string& name) {
    return Json{{"keycode", keycode}, {"ctrlKey", ctrl}, {"shiftKey", shift},
                {"altKey", alt},      {"metaKey", meta}, {"displayName", name}};
}

std::filesystem::path settings_file(QuickShell& s) {
    // The file set_shortcut writes, which the tests test for and parse with
    // parse_shortcut_config_file.
    return s.app().paths().roaming_data / "quick-nalvo-shortcut.json";
}

using test_support::file_bytes;

std::vector<std::string> registered(QuickShell& s) { return s.desktop().shortcut_service().registered(); }

// Every rejected set_shortcut answers in this shape; a successful one carries ok true and a null
// reason.
Json failed(const std::string& reason) { return Json{{"ok", false}, {"reason", reason}}; }

TEST(QuickShortcut, StartRegistersTheConfiguredShortcut) {
    {
        QuickShell s;
        // Without a settings file, the Ctrl+Space accelerator is registered and the first tray
        // label shows it.
        EXPECT_EQ(registered(s), (std::vector<std::string>{"Ctrl+Space"}));
        EXPECT_EQ(s.desktop().tray_service().labels()[0], "Quick Capture (Ctrl + Space)");
    }
    {
        // Held by another program: one log line, and start-up goes on with the configured name.
        nalvo::testing::ShellFixture shell({"nalvo", "--minimized"});
        auto folder = shell.app().paths().roaming_data;
        std::filesystem::create_directories(folder);
        std::ofstream(folder / "quick-nalvo-shortcut.json")
            << platform::dump_json(config_json(30, true, true, false, false, "Mine"));
        // The saved config, keycode 30 with ctrl and shift, becomes Ctrl+Shift+A, so the
        // registration at start is refused.
        shell.desktop().shortcut_service().take_by_other_program("Ctrl+Shift+A");
        ::testing::internal::CaptureStderr();
        ASSERT_TRUE(shell.start());
        auto log = ::testing::internal::GetCapturedStderr();
        EXPECT_NE(
            log.find("[nalvo3-desktop] initial shortcut registration failed: registration failed (another app may "
                     "own this combo): HotKey already registered\n"),
            std::string::npos)
            << log;
        // Nothing is registered, yet the label still uses the configured displayName.
        EXPECT_TRUE(shell.desktop().shortcut_service().registered().empty());
        EXPECT_EQ(shell.desktop().tray_service().labels()[0], "Quick Capture (Mine)");
    }
}

TEST(QuickShortcut, SetShortcutSavesOnlyWhatRegistered) {
    QuickShell s;
    // Appended to the reason whenever the previous shortcut was registered again after a failure.
    const char* restored = ". Previous shortcut restored; record a different combo.";

    auto answer = s.invoke("main", "set_shortcut", {{"config", config_json(29, true, false, false, false, "Ctrl")}});
    // Scan code 29 has no key, so accelerator_text fails before any registration; no file is
    // written and Ctrl+Space stays registered.
    EXPECT_EQ(json_value(answer), failed(std::string("key code 29 has no known accelerator mapping") + restored));
    EXPECT_FALSE(std::filesystem::exists(settings_file(s)));
    EXPECT_EQ(registered(s), (std::vector<std::string>{"Ctrl+Space"}));

    // 57416 maps to ArrowUp, so the accelerator text is Ctrl+Shift+ArrowUp.
    Json up = config_json(57416, true, true, false, false, "Ctrl + Shift + Up");
    answer = s.invoke("main", "set_shortcut", {{"config", up}});
    EXPECT_EQ(platform::dump_json(json_value(answer)), R"({"ok":true,"reason":null})");
    EXPECT_EQ(registered(s), (std::vector<std::string>{"Ctrl+Shift+ArrowUp"}));
    auto saved = nalvo::parse_shortcut_config_file(file_bytes(settings_file(s)));
    ASSERT_TRUE(saved);
    EXPECT_EQ(saved->keycode, 57416);
    // The save goes through a temp path beside the file, and no temp file is left after a success.
    EXPECT_FALSE(std::filesystem::exists(nalvo::shortcut_config_temp_path(settings_file(s))));
    EXPECT_EQ(s.desktop().tray_service().labels()[0], "Quick Capture (Ctrl + Shift + Up)");
    // get_shortcut_config returns the stored config unchanged, displayName included, to any window
    // label.
    EXPECT_EQ(json_value(s.invoke("quick-nalvo", "get_shortcut_config")), up);

    s.desktop().shortcut_service().take_by_other_program("Alt+A");
    answer = s.invoke("main", "set_shortcut", {{"config", config_json(30, false, false, true, false, "Alt + A")}});
    EXPECT_EQ(json_value(answer),
              failed(std::string("registration failed (another app may own this combo): HotKey already registered") +
                     restored));
    EXPECT_EQ(registered(s), (std::vector<std::string>{"Ctrl+Shift+ArrowUp"}));

    // The file cannot be written: the new combination is replaced by the previous one again.
    std::filesystem::create_directories(nalvo::shortcut_config_temp_path(settings_file(s)));
    // A directory at the temp path makes the write fail after registration; the reason starts with
    // the system error text and ends with the restore note, and both the registration and the file
    // stay at ArrowUp.
    answer = s.invoke("main", "set_shortcut", {{"config", config_json(31, true, false, false, false, "Ctrl + S")}});
    auto reason = json_value(answer).value("reason", std::string());
    EXPECT_EQ(json_value(answer)["ok"], false);
    EXPECT_TRUE(reason.starts_with("Is a directory")) << reason;
    EXPECT_TRUE(reason.ends_with(restored)) << reason;
    EXPECT_EQ(registered(s), (std::vector<std::string>{"Ctrl+Shift+ArrowUp"}));
    EXPECT_EQ(json_value(s.invoke("main", "get_shortcut_config")), up);
    EXPECT_EQ(nalvo::parse_shortcut_config_file(file_bytes(settings_file(s)))->keycode, 57416);
    // Removed so that later saves can write the file again.
    std::filesystem::remove(nalvo::shortcut_config_temp_path(settings_file(s)));

    // Neither the new nor the previous combination can be registered.
    s.desktop().fail_operation("shortcut:unregister_all", "denied");
    answer = s.invoke("main", "set_shortcut", {{"config", config_json(31, true, false, false, false, "Ctrl + S")}});
    // When unregister_all is refused, the restore fails too, and the reason joins both errors
    // instead of ending with the restore note.
    EXPECT_EQ(json_value(answer), failed("denied. Could not restore the previous shortcut: denied"));
    s.desktop().clear_failures();

    // A tray label that cannot be set is only logged.
    s.desktop().fail_operation("tray:set_label", "no tray");
    ::testing::internal::CaptureStderr();
    answer = s.invoke("main", "set_shortcut", {{"config", config_json(31, true, false, false, false, "Ctrl + S")}});
    auto log = ::testing::internal::GetCapturedStderr();
    // A failed tray update does not fail the command; the new config is still saved and returned.
    EXPECT_EQ(json_value(answer)["ok"], true);
    EXPECT_NE(log.find("[nalvo3-desktop] could not refresh shortcut menu label: no tray\n"), std::string::npos) << log;
    EXPECT_EQ(json_value(s.invoke("main", "get_shortcut_config"))["keycode"], 31);

    // Arguments that do not decode change nothing.
    for (Json args : {Json::object(), Json{{"config", config_json(70000, true, false, false, false, "Big")}},
                      Json{{"config", Json::array({30, true, true, false, false})}}})
        EXPECT_TRUE(error_text(s.invoke("main", "set_shortcut", args)).starts_with("invalid args `config`"))
            << args.dump();
    // A six-element array in field order also decodes, whereas an empty object, a keycode of 70000
    // and a five-element array are refused as invalid args.
    auto six =
        s.invoke("main", "set_shortcut", {{"config", Json::array({30, true, true, false, false, "Ctrl + Shift + A"})}});
    EXPECT_EQ(json_value(six)["ok"], true);
    EXPECT_EQ(registered(s), (std::vector<std::string>{"Ctrl+Shift+A"}));
}

TEST(QuickShortcut, ReleaseTogglesTheReaderUnlessRecording) {
    QuickShell s;
    s.ready("quick-nalvo", true);
    platform::Shortcut combo{true, false, false, false, "Space"};

    // Held down: nothing. Released (on the watcher's own thread): one toggle.
    s.desktop().press_shortcut(combo);
    s.desktop().pump();
    // Pressing alone toggles nothing.
    EXPECT_FALSE(s.window_state("quick-nalvo").visible);
    // The release comes from another thread, and the window shows only after pump, so the
    // watcher's callback runs on the event loop.
    std::thread watcher([&] { s.desktop().release_shortcut(combo); });
    watcher.join();
    s.desktop().pump();
    EXPECT_TRUE(s.window_state("quick-nalvo").visible);
    EXPECT_EQ(s.events("quick-nalvo:show").size(), 1u);

    // begin_shortcut_recording answers null and leaves nothing registered.
    EXPECT_EQ(json_value(s.invoke("main", "begin_shortcut_recording")), Json(nullptr));
    EXPECT_TRUE(registered(s).empty());
    // A combination saved while recording is registered at once, and still does nothing.
    s.invoke("main", "set_shortcut", {{"config", config_json(57, true, false, true, false, "Ctrl + Alt + Space")}});
    // In platform::Shortcut the second flag is alt, unlike the config's order of ctrl, shift, alt,
    // meta.
    platform::Shortcut saved{true, true, false, false, "Space"};
    s.desktop().release_shortcut(saved);
    s.desktop().pump();
    // While recording, a release dispatches nothing.
    EXPECT_TRUE(s.events("quick-nalvo:dismiss").empty());

    EXPECT_EQ(json_value(s.invoke("main", "end_shortcut_recording")), Json(nullptr));
    EXPECT_EQ(registered(s), (std::vector<std::string>{"Ctrl+Alt+Space"}));
    s.desktop().release_shortcut(saved);
    s.desktop().pump();
    // The window was visible, so this toggle dismisses it with a null payload.
    EXPECT_EQ(s.events("quick-nalvo:dismiss"), (std::vector<std::string>{"quick-nalvo<-null"}));

    // Without a begin, end only registers the current shortcut again.
    ASSERT_TRUE(s.desktop().shortcut_service().unregister_all());
    // With nothing registered and no recording begun, end still registers the saved
    // Ctrl+Alt+Space.
    EXPECT_EQ(json_value(s.invoke("main", "end_shortcut_recording")), Json(nullptr));
    EXPECT_EQ(registered(s), (std::vector<std::string>{"Ctrl+Alt+Space"}));
}

} // namespace
