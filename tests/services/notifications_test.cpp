// Toast notifications over the Windows Runtime emulation and the headless notification centre.
#include <fstream>

#include <gtest/gtest.h>

#include <platform/url.hpp>

#include <platform/utf8.hpp>
#include <platform/win32_registry.hpp>
#include <platform/winrt_toast.hpp>

#include "notifications/notifications.hpp"
#include "support/shell_fixture.hpp"

namespace nalvo::testing {
namespace {

using platform::Json;
using platform::winrt::NotificationSetting;
namespace winrt = platform::winrt;
namespace win32 = platform::win32;
using namespace notifications;

// escape_markup escapes all five markup characters, including the ampersand of an existing entity.
// toast_document puts the escaped title and body into two text elements. toast_tag keeps the last
// 32 characters: the 40-character ASCII tag loses its first 8, the 32 four-byte characters are
// kept whole, and adding one character in front drops that character.
TEST(ToastText, EscapingDocumentAndTag) {
    EXPECT_EQ(platform::escape_markup(R"(a & b <c> "d" 'e' &amp;)"),
              "a &amp; b &lt;c&gt; &quot;d&quot; &apos;e&apos; &amp;amp;");
    EXPECT_EQ(toast_document("T<", "B&"),
              "<toast><visual><binding template=\"ToastGeneric\"><text>T&lt;</text><text>B&amp;</text></binding>"
              "</visual></toast>");
    std::string forty = "0123456789abcdefghijklmnopqrstuvwxyzABCD";
    EXPECT_EQ(toast_tag(forty), forty.substr(8));
    std::string emoji;
    for (int i = 0; i < 32; ++i) emoji += "\xF0\x9F\x98\x80";
    EXPECT_EQ(toast_tag(emoji), emoji);
    EXPECT_EQ(toast_tag("\xC3\xA9" + emoji), emoji);
    EXPECT_EQ(toast_tag(""), "");
}

// Each case activates a fresh document. Well-formed input with a prolog, comments and character
// references loads. A raw control character gives WC_E_XMLCHARACTER, while a reference to one and
// the other structural faults give WC_E_SYNTAX. Text that is not valid UTF-8 gives E_INVALIDARG.
TEST(XmlDocumentEmulation, LoadsWellFormedTextOnly) {
    struct Case {
        std::string xml;
        winrt::HRESULT hr;
    } cases[] = {
        {toast_document("a & b", "c"), winrt::S_OK},
        {"<?xml version=\"1.0\"?><a x='1' y=\"&#x41;\"><!-- c --><b/>t&#65;</a>", winrt::S_OK},
        {"<a>\x01</a>", winrt::WC_E_XMLCHARACTER},
        {"<a>&#1;</a>", winrt::WC_E_SYNTAX},
        {"<a><b></a>", winrt::WC_E_SYNTAX},
        {"<a>x & y</a>", winrt::WC_E_SYNTAX},
        {"<a x=1/>", winrt::WC_E_SYNTAX},
        {"<a x='1' x='2'/>", winrt::WC_E_SYNTAX},
        {"<a/><b/>", winrt::WC_E_SYNTAX},
        {"", winrt::WC_E_SYNTAX},
        {"<a>\xFF</a>", winrt::E_INVALIDARG},
    };
    for (const auto& c : cases) {
        auto document = winrt::XmlDocument::Activate();
        ASSERT_TRUE(document);
        EXPECT_EQ((*document)->LoadXml(c.xml), c.hr) << c.xml;
    }
    auto document = *winrt::XmlDocument::Activate();
    ASSERT_EQ(document->LoadXml("<a>x &amp; <b>y</b>&#x1F600;</a>"), winrt::S_OK);
    // inner_text joins the text of all descendants, with entity and hexadecimal character
    // references decoded.
    EXPECT_EQ(document->DocumentElement()->inner_text(), "x & y\xF0\x9F\x98\x80");
}

// reset() drops the in-memory keys, and use_file() binds the emulation to the JSON file it loads
// from and writes to. Creating A\B also creates the missing parent, and closing the same handle
// twice fails the second time.
TEST(RegistryEmulation, KeysOpenCaseInsensitivelyAndPersist) {
    auto root = make_temp_dir("nalvo-registry-");
    win32::registry_emulation::reset();
    win32::registry_emulation::use_file(root / "HKCU.json");
    win32::HKEY key = 0;
    EXPECT_EQ(win32::RegOpenKeyExW(win32::HKEY_CURRENT_USER, u"Software\\A", 0, win32::KEY_READ, &key),
              win32::ERROR_FILE_NOT_FOUND);
    win32::DWORD disposition = 0;
    ASSERT_EQ(win32::RegCreateKeyExW(win32::HKEY_CURRENT_USER, u"Software\\A\\B", 0, nullptr, 0, win32::KEY_SET_VALUE,
                                     nullptr, &key, &disposition),
              win32::ERROR_SUCCESS);
    EXPECT_EQ(disposition, win32::REG_CREATED_NEW_KEY);
    // A REG_SZ value of one UTF-16 unit plus its terminating zero unit: 4 bytes.
    const win32::BYTE data[] = {'N', 0, 0, 0};
    EXPECT_EQ(win32::RegSetValueExW(key, u"DisplayName", 0, win32::REG_SZ, data, 4), win32::ERROR_SUCCESS);
    EXPECT_EQ(win32::RegCloseKey(key), win32::ERROR_SUCCESS);
    EXPECT_EQ(win32::RegCloseKey(key), win32::ERROR_INVALID_HANDLE);

    // A later run reads what this one stored.
    win32::registry_emulation::reset();
    win32::registry_emulation::use_file(root / "HKCU.json");
    // Reopening after a reset proves the key came from the file. The upper- and lower-case
    // spellings of both key path and value name still match.
    ASSERT_EQ(win32::RegOpenKeyExW(win32::HKEY_CURRENT_USER, u"SOFTWARE\\a\\b", 0, win32::KEY_READ, &key),
              win32::ERROR_SUCCESS);
    win32::DWORD type = 0;
    std::vector<win32::BYTE> stored;
    EXPECT_EQ(win32::RegQueryValueExW(key, u"displayname", &type, &stored), win32::ERROR_SUCCESS);
    EXPECT_EQ(type, win32::REG_SZ);
    EXPECT_EQ(stored, std::vector<win32::BYTE>(data, data + 4));
    EXPECT_EQ(win32::RegCloseKey(key), win32::ERROR_SUCCESS);
    // The parent key made implicitly by the earlier create can be opened too. The handle count
    // returns to 0 only when every opened key was closed.
    EXPECT_EQ(win32::RegOpenKeyExW(win32::HKEY_CURRENT_USER, u"Software", 0, win32::KEY_READ, &key),
              win32::ERROR_SUCCESS);
    win32::RegCloseKey(key);
    EXPECT_EQ(win32::registry_emulation::open_handles(), 0);
    win32::registry_emulation::reset();
    std::filesystem::remove_all(root);
}

// The file is loaded only when every value is as the emulation writes it; a damaged one (found
// by fuzzing: a fractional or huge number was converted with undefined behaviour) starts empty.
TEST(RegistryEmulation, DamagedFileStartsEmpty) {
    // Only the first case is stored exactly as the emulation writes it: a type within the 32-bit
    // range and data bytes within 0 to 255. Any value outside those ranges, any fraction, data
    // given as a string, or a key holding an array makes the whole file be ignored, so key "a" is
    // not found.
    auto root = make_temp_dir("nalvo-registry-");
    auto file = root / "HKCU.json";
    struct Case {
        std::string text;
        bool loads;
    } cases[] = {
        {R"({"a":{"v":{"type":4294967295,"data":[0,255]}}})", true},
        {R"({"a":{"v":{"type":1e300,"data":[]}}})", false},
        {R"({"a":{"v":{"type":1.5,"data":[]}}})", false},
        {R"({"a":{"v":{"type":-1,"data":[]}}})", false},
        {R"({"a":{"v":{"type":4294967296,"data":[]}}})", false},
        {R"({"a":{"v":{"type":1,"data":[256]}}})", false},
        {R"({"a":{"v":{"type":1,"data":[300.5]}}})", false},
        {R"({"a":{"v":{"type":1,"data":"AAEC"}}})", false},
        {R"({"a":[{"type":1,"data":[]}]})", false},
    };
    for (const auto& c : cases) {
        {
            std::ofstream out(file, std::ios::binary | std::ios::trunc);
            out << c.text;
        }
        win32::registry_emulation::reset();
        win32::registry_emulation::use_file(file);
        win32::HKEY key = 0;
        auto opened = win32::RegOpenKeyExW(win32::HKEY_CURRENT_USER, u"a", 0, win32::KEY_READ, &key);
        EXPECT_EQ(opened, c.loads ? win32::ERROR_SUCCESS : win32::ERROR_FILE_NOT_FOUND) << c.text;
        // Only the loading case continues, so the value checks below describe the first case's
        // stored type and bytes.
        if (opened != win32::ERROR_SUCCESS) continue;
        win32::DWORD type = 0;
        std::vector<win32::BYTE> data;
        EXPECT_EQ(win32::RegQueryValueExW(key, u"v", &type, &data), win32::ERROR_SUCCESS);
        EXPECT_EQ(type, 4294967295u);
        EXPECT_EQ(data, (std::vector<win32::BYTE>{0, 255}));
        win32::RegCloseKey(key);
    }
    win32::registry_emulation::reset();
    std::filesystem::remove_all(root);
}

// SetUp empties the remembered toasts so each test starts from none. TearDown checks that every
// command balanced its runtime initialisation and closed every registry key.
class Notifications : public ::testing::Test {
protected:
    void SetUp() override {
        forget_remembered_toasts_for_test();
        ASSERT_TRUE(shell.start());
    }
    void TearDown() override {
        // Every blocking task balanced its runtime initialisation and closed its keys.
        EXPECT_EQ(winrt::emulation::outstanding_initializations(), 0);
        EXPECT_EQ(win32::registry_emulation::open_handles(), 0);
        forget_remembered_toasts_for_test();
    }
    platform::CommandAnswer post(const std::string& title, const std::string& body, const std::string& tag,
                                 const std::string& label = "main") {
        return shell.invoke(label, "notifications_post", {{"title", title}, {"body", body}, {"tag", tag}});
    }
    Json state(const std::string& label = "main") { return json_value(shell.invoke(label, "notifications_state")); }
    Json grant() { return json_value(shell.invoke("main", "notifications_request_permission")); }
    platform::headless::HeadlessToasts& toasts() { return shell.desktop().toast_service(); }

    ShellFixture shell;
};

// Every expected state answer carries backgroundDelivery false; only the permission text varies.
Json permission(const std::string& text) { return Json{{"permission", text}, {"backgroundDelivery", false}}; }

// Before any permission request, a non-main window may still read the state, which is "default".
// Posting is refused and shows nothing.
TEST_F(Notifications, UnregisteredIdentityIsDefaultAndCannotPost) {
    EXPECT_EQ(state("quick-nalvo"), permission("default"));
    EXPECT_EQ(error_text(post("t", "b", "x")), "notification-permission-required");
    EXPECT_TRUE(toasts().on_screen().empty());
}

// The 300-character title exceeds the 256 limit, yet the window check answers first. A post from
// main without a tag is refused.
TEST_F(Notifications, OnlyTheMainWindowPostsClearsAndAsks) {
    EXPECT_EQ(error_text(post(std::string(300, 't'), "b", "x", "quick-nalvo")), "notification-main-window-required");
    EXPECT_EQ(error_text(shell.invoke("quick-nalvo", "notifications_clear")), "notification-main-window-required");
    EXPECT_EQ(error_text(shell.invoke("quick-nalvo", "notifications_request_permission")),
              "notification-main-window-required");
    EXPECT_TRUE(is_error(shell.invoke("main", "notifications_post", {{"title", "t"}, {"body", "b"}})));
}

// Granting sets the process identity, writes DisplayName under the app's registration key as a
// UTF-16 string, and shows one confirmation toast with a fixed tag and group. That toast also
// counts among the remembered ones.
TEST_F(Notifications, RequestingPermissionRegistersAndConfirms) {
    EXPECT_EQ(grant(), permission("granted"));
    EXPECT_EQ(winrt::emulation::explicit_app_user_model_id(), u"com.dorvanel.app.nalvo3.direct");

    win32::HKEY key = 0;
    ASSERT_EQ(win32::RegOpenKeyExW(win32::HKEY_CURRENT_USER, registration_key(shell.app().config().identifier), 0,
                                   win32::KEY_READ, &key),
              win32::ERROR_SUCCESS);
    win32::DWORD type = 0;
    std::vector<win32::BYTE> data;
    ASSERT_EQ(win32::RegQueryValueExW(key, u"DisplayName", &type, &data), win32::ERROR_SUCCESS);
    win32::RegCloseKey(key);
    EXPECT_EQ(type, win32::REG_SZ);
    // An empty product name falls back to a default name. For an n-character ASCII name the value
    // holds 2 * (n + 1) bytes, the low byte of each unit being the character.
    auto name = shell.app().config().product_name.empty() ? std::string("Nalvo") : shell.app().config().product_name;
    ASSERT_EQ(data.size(), 2 * (name.size() + 1));  // ASCII name: one unit per character, plus the NUL
    EXPECT_EQ(data[0], static_cast<win32::BYTE>(name[0]));
    EXPECT_EQ(data[1], 0);
    EXPECT_EQ(data[data.size() - 2], 0);

    auto shown = toasts().on_screen();
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].tag, "nalvo3-permission");
    EXPECT_EQ(shown[0].group, "nalvo3");
    EXPECT_EQ(shown[0].texts,
              (std::vector<std::string>{"Nalvo notifications", "Nalvo can now send notifications on this device."}));
    EXPECT_EQ(remembered_toast_count(), 1u);
    EXPECT_EQ(state(), permission("granted"));
}

// Every request returns the permission, and the state command agrees with it. Each disabled
// setting and an unknown value such as 9 map to "denied"; only DisabledByManifest maps to
// "unsupported".
TEST_F(Notifications, TheNotifierSettingDecidesThePermission) {
    struct Case {
        NotificationSetting setting;
        std::string permission;
    } cases[] = {
        {NotificationSetting::DisabledForApplication, "denied"},
        {NotificationSetting::DisabledForUser, "denied"},
        {NotificationSetting::DisabledByGroupPolicy, "denied"},
        {NotificationSetting::DisabledByManifest, "unsupported"},
        {static_cast<NotificationSetting>(9), "denied"},
        {NotificationSetting::Enabled, "granted"},
    };
    for (const auto& c : cases) {
        toasts().set_setting(c.setting);
        EXPECT_EQ(grant(), permission(c.permission));
        EXPECT_EQ(state(), permission(c.permission));
    }
    // Only the last, granted request posted its confirmation.
    EXPECT_EQ(toasts().on_screen().size(), 1u);
}

// The limits are 256 for the title, 4096 for the body and 128 for the tag. One over any of them is
// refused, and an accepted post answers JSON null.
TEST_F(Notifications, PostsWithinTheSizeLimitsShowTheirTextUnchanged) {
    grant();
    struct Case {
        std::size_t title, body, tag;
        bool accepted;
    } cases[] = {
        {256, 4096, 128, true},
        {257, 1, 1, false},
        {1, 4097, 1, false},
        {1, 1, 129, false},
    };
    for (const auto& c : cases) {
        auto answer = post(std::string(c.title, 't'), std::string(c.body, 'b'), std::string(c.tag, 'g'));
        if (c.accepted) EXPECT_EQ(json_value(answer), Json(nullptr));
        else EXPECT_EQ(error_text(answer), "notification-too-large");
    }
    // Markup characters are escaped into the toast document and decoded when it loads, so the
    // toast shows the original text. A control character is refused before anything is shown.
    std::string marks = "Tom & Jerry <say> \"hi\" 'there'";
    ASSERT_EQ(json_value(post(marks, marks, "marks")), Json(nullptr));
    auto shown = toasts().on_screen();
    EXPECT_EQ(shown.back().texts, (std::vector<std::string>{marks, marks}));
    EXPECT_EQ(error_text(post("bad \x01 title", "b", "ctl")), "notification-invalid-payload");
}

TEST_F(Notifications, RememberedToastsReplaceByTagAndEmptyAtThirtyTwo) {
    grant();
    forget_remembered_toasts_for_test();
    // Both long tags end in the same 32 's' characters, so toast_tag trims them to one tag and the
    // second post replaces the first.
    std::string shared(32, 's');
    ASSERT_EQ(json_value(post("a", "b", "first-" + shared)), Json(nullptr));
    ASSERT_EQ(json_value(post("a", "b", "second-" + shared)), Json(nullptr));
    EXPECT_EQ(remembered_toast_count(), 1u);
    for (int i = 1; i < 32; ++i) ASSERT_EQ(json_value(post("a", "b", "tag-" + std::to_string(i))), Json(nullptr));
    EXPECT_EQ(remembered_toast_count(), 32u);
    // At 32 remembered toasts, the next post empties the store before remembering itself, leaving
    // 1. Clearing then empties both the store and the screen.
    ASSERT_EQ(json_value(post("a", "b", "tag-33")), Json(nullptr));
    EXPECT_EQ(remembered_toast_count(), 1u);

    EXPECT_EQ(json_value(shell.invoke("main", "notifications_clear")), Json(nullptr));
    EXPECT_EQ(remembered_toast_count(), 0u);
    EXPECT_TRUE(toasts().on_screen().empty());
}

// Clearing with nothing posted still asks the centre to clear the app's history, as the desktop
// log shows.
TEST_F(Notifications, ClearingBeforeAnyPostClearsTheCentre) {
    EXPECT_EQ(json_value(shell.invoke("main", "notifications_clear")), Json(nullptr));
    auto log = shell.desktop().log();
    EXPECT_NE(std::find(log.begin(), log.end(), "toast:clear:com.dorvanel.app.nalvo3.direct"), log.end());
}

// Clicking the toast of a hidden main window shows and focuses it. The activation event, with a
// null payload, goes to main alone.
TEST_F(Notifications, AClickBringsTheMainWindowForwardAndTellsOnlyIt) {
    grant();
    ASSERT_EQ(json_value(post("t", "b", "click-me")), Json(nullptr));
    auto main = shell.desktop().window("main");
    ASSERT_TRUE(main);
    ASSERT_TRUE(main->hide());
    shell.desktop().pump();
    ASSERT_TRUE(toasts().click("click-me"));
    shell.desktop().pump();
    EXPECT_TRUE(main->state().visible);
    EXPECT_TRUE(main->state().focused);
    std::vector<std::string> receivers;
    for (const auto& event : shell.desktop().events())
        if (event.event == kActivatedEvent) {
            receivers.push_back(event.window_label);
            EXPECT_EQ(event.payload, Json(nullptr));
        }
    EXPECT_EQ(receivers, std::vector<std::string>{"main"});
}

// The grant first lets posts reach the runtime steps. Each case injects one E_FAIL into a single
// emulated function and removes it afterwards, so every code belongs to one step. put_Tag and
// put_Group share a code. Registry failures during the permission request map to
// registration-failed, and desktop-level failures of show and clear map to their own codes.
TEST_F(Notifications, EachFailingStepAnswersItsCode) {
    grant();
    struct Case {
        std::string function;
        std::string command;
        std::string code;
    } cases[] = {
        {"RoInitialize", "notifications_post", "notification-runtime-unavailable"},
        {"CreateToastNotifierWithId", "notifications_post", "notification-identity-unavailable"},
        {"get_Setting", "notifications_post", "notification-settings-unavailable"},
        {"XmlDocument", "notifications_post", "notification-xml-unavailable"},
        {"CreateToastNotification", "notifications_post", "notification-create-failed"},
        {"put_Tag", "notifications_post", "notification-tag-failed"},
        {"put_Group", "notifications_post", "notification-tag-failed"},
        {"add_Activated", "notifications_post", "notification-activation-failed"},
        {"Show", "notifications_post", "notification-post-failed"},
        {"RoInitialize", "notifications_state", "notification-runtime-unavailable"},
        {"get_Setting", "notifications_state", "notification-settings-unavailable"},
        {"History", "notifications_clear", "notification-clear-failed"},
        {"ClearWithId", "notifications_clear", "notification-clear-failed"},
        {"RoInitialize", "notifications_request_permission", "notification-runtime-unavailable"},
        {"SetCurrentProcessExplicitAppUserModelID", "notifications_request_permission",
         "notification-identity-unavailable"},
        {"Show", "notifications_request_permission", "notification-post-failed"},
    };
    for (const auto& c : cases) {
        winrt::emulation::fail(c.function, winrt::E_FAIL);
        Json args =
            c.command == "notifications_post" ? Json{{"title", "t"}, {"body", "b"}, {"tag", "g"}} : Json::object();
        EXPECT_EQ(error_text(shell.invoke("main", c.command, args)), c.code) << c.function << " in " << c.command;
        winrt::emulation::clear_failures();
    }
    for (const char* function : {"RegCreateKeyExW", "RegSetValueExW"}) {
        win32::registry_emulation::fail(function, win32::ERROR_ACCESS_DENIED);
        EXPECT_EQ(error_text(shell.invoke("main", "notifications_request_permission")),
                  "notification-registration-failed");
        win32::registry_emulation::clear_failures();
    }
    shell.desktop().fail_operation("toast:show", "off");
    EXPECT_EQ(error_text(post("t", "b", "g")), "notification-post-failed");
    shell.desktop().fail_operation("toast:clear", "off");
    EXPECT_EQ(error_text(shell.invoke("main", "notifications_clear")), "notification-clear-failed");
}

// With the remembered-toast state broken, the toast is still shown, but the post answers
// notification-state-unavailable. Clearing answers the same code.
TEST_F(Notifications, ABrokenRememberedLockStillShowsTheToast) {
    grant();
    poison_remembered_toasts_for_test();
    EXPECT_EQ(error_text(post("t", "b", "after-break")), "notification-state-unavailable");
    auto shown = toasts().on_screen();
    EXPECT_EQ(shown.back().tag, "after-break");
    EXPECT_EQ(error_text(shell.invoke("main", "notifications_clear")), "notification-state-unavailable");
}

} // namespace
} // namespace nalvo::testing
