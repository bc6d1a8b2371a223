/*
 * Checks how the shell dispatches page commands and decodes their arguments. The command table is
 * checked against a fixed list of 42 names with their run kinds; handle_invoke is shown to return
 * for a task command before its answer arrives; names must match exactly; built-in commands obey
 * each window's permissions; and the platform::args helpers give one error wording for built-ins
 * and shell commands alike. Most tests start a ShellFixture, send commands through invoke and read
 * answers with json_value and error_text.
 */
#include <gtest/gtest.h>

#include <future>

#include <platform/args.hpp>

#include "auth_server/auth_server.hpp"
#include "bridge/bridge.hpp"
#include "support/shell_fixture.hpp"

namespace {

using nalvo::testing::error_text;
using nalvo::testing::is_error;
using nalvo::testing::json_value;
using platform::Json;

// Builds a request for a named command from the "main" window with a default Responder, so the
// argument helpers can be called directly without dispatching anything.
platform::CommandRequest request_with(const std::string& name, platform::Payload payload) {
    return platform::CommandRequest{name, "main", std::move(payload), platform::Responder()};
}

// Every pair of entries is compared, so a duplicate anywhere fails and EXPECT_NE prints the
// repeated name.
TEST(CommandTable, HasTheShellsFortyTwoCommandsOnce) {
    auto table = nalvo::command_table();
    ASSERT_EQ(table.size(), 42u);
    for (std::size_t i = 0; i < table.size(); ++i)
        for (std::size_t j = i + 1; j < table.size(); ++j) EXPECT_NE(table[i].name, table[j].name);
}

TEST(CommandTable, EveryCommandRunsAsItsTableSays) {
    using enum nalvo::CommandRun;
    // inline_ carries a trailing underscore because inline is a C++ keyword.
    const std::pair<const char*, nalvo::CommandRun> kinds[] = {
        {"set_shortcut", inline_},
        {"get_shortcut_config", inline_},
        {"begin_shortcut_recording", inline_},
        {"end_shortcut_recording", inline_},
        {"platform_name", inline_},
        {"feasibility_report", inline_},
        {"open_external", inline_},
        {"native_request", inline_},
        {"native_cancel", inline_},
        {"speech_stage", task},
        {"speech_recording", task},
        {"quick_nalvo_show", inline_},
        {"quick_nalvo_toggle", inline_},
        {"quick_nalvo_hide", inline_},
        {"quick_nalvo_ready", inline_},
        {"quick_nalvo_sign_in", inline_},
        {"quick_nalvo_nalvo_start", inline_},
        {"quick_nalvo_resize_to_content", inline_},
        {"quick_nalvo_start_dragging", inline_},
        {"quick_nalvo_open_reviews", task},
        {"quick_nalvo_resume_review", inline_},
        {"quick_nalvo_complete_review", inline_},
        {"quick_nalvo_clip", inline_},
        {"get_clipboard_context", inline_},
        {"clipboard_read", task},
        {"clipboard_write", task},
        {"clipboard_fetch", task},
        {"update_status", inline_},
        {"update_check", inline_},
        {"update_download", task},
        {"update_restart", task},
        {"update_prepared", inline_},
        {"notifications_state", task},
        {"notifications_post", task},
        {"notifications_clear", task},
        {"notifications_request_permission", task},
        {"save_download", inline_},
        {"open_attachment", inline_},
        {"open_remote_attachment", task},
        {"reveal_downloads", inline_},
        {"start_auth_server", task},
        {"stop_auth_server", inline_},
    };
    // Equal length, together with every name being found below and the uniqueness test above,
    // means the table holds exactly these commands.
    ASSERT_EQ(std::size(kinds), nalvo::command_table().size());
    for (const auto& [name, run] : kinds) {
        const auto* entry = nalvo::find_command(name);
        ASSERT_TRUE(entry) << name;
        EXPECT_EQ(entry->run, run) << name;
        // body must be set, so every listed command has something to run.
        EXPECT_TRUE(entry->body) << name;
    }
}

// Holds the auth server state's stop lock so the task body of start_auth_server cannot finish;
// handle_invoke must still return and no answer may arrive until the lock is released, after which
// the answer comes back as an unsigned number.
TEST(CommandHandler, TaskCommandReturnsBeforeItsAnswer) {
    nalvo::testing::ShellFixture shell;
    ASSERT_TRUE(shell.start());
    auto state = shell.app().state<nalvo::AuthServerState>();
    ASSERT_TRUE(state);
    std::promise<platform::CommandAnswer> answered;
    auto answer = answered.get_future();
    platform::CommandRequest request{
        "start_auth_server", "main", Json::object(),
        platform::Responder([&](platform::CommandAnswer a) { answered.set_value(std::move(a)); })};
    // The body needs the server's state: holding its lock keeps the task from answering.
    auto held = state->stop.lock();
    ASSERT_TRUE(held);
    auto handled = std::async(std::launch::async, [&] { return nalvo::handle_invoke(shell.app(), request); });
    // A handler that waited for the body would not return before the lock is let go below.
    const bool returned = handled.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
    // Runs while the lock is still held, so 50 ms without an answer shows the body had not
    // answered yet.
    const bool answered_early = answer.wait_for(std::chrono::milliseconds(50)) == std::future_status::ready;
    // Releasing the lock lets the blocked body go on and answer.
    held.reset();
    EXPECT_TRUE(returned) << "the handler waited for the body";
    EXPECT_FALSE(answered_early);
    EXPECT_TRUE(handled.get());
    ASSERT_EQ(answer.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_TRUE(json_value(answer.get()).is_number_unsigned());
    // Stops the server the command started and waits up to 5 s for its threads to end.
    ASSERT_TRUE(nalvo::stop_auth_server(*state));
    EXPECT_TRUE(state->wait_for_threads(std::chrono::seconds(5)));
}

// The payload's extra keys do not matter; only the exact name decides. Names off by one character,
// by case, a prefix or an empty name get "Command <name> not found", which for the empty name
// shows two spaces.
TEST(CommandHandler, MatchesNamesExactly) {
    nalvo::testing::ShellFixture shell;
    ASSERT_TRUE(shell.start());
    struct Case {
        const char* name;
        const char* error;  // null: answered "windows"
    } cases[] = {
        {"platform_name", nullptr},
        {"platform_names", "Command platform_names not found"},
        {"Platform_name", "Command Platform_name not found"},
        {"platform_nam", "Command platform_nam not found"},
        {"", "Command  not found"},
        {"PLATFORM_NAME", "Command PLATFORM_NAME not found"},
    };
    for (const auto& c : cases) {
        auto answer = shell.invoke("main", c.name, Json{{"extra", 1}, {"more", {1, 2}}});
        if (c.error) EXPECT_EQ(error_text(answer), c.error) << c.name;
        else EXPECT_EQ(json_value(answer), "windows") << c.name;
    }
}

TEST(CommandHandler, SubsystemOneBodies) {
    nalvo::testing::ShellFixture shell;
    ASSERT_TRUE(shell.start());
    // feasibility_report is refused from either window whatever the report holds, but a missing
    // report key fails earlier, in argument decoding, with its own text.
    EXPECT_EQ(error_text(shell.invoke("main", "feasibility_report", Json{{"report", nullptr}})),
              "Feasibility diagnostics are disabled");
    EXPECT_EQ(error_text(shell.invoke("quick-nalvo", "feasibility_report", Json{{"report", {{"a", 1}}}})),
              "Feasibility diagnostics are disabled");
    auto missing = error_text(shell.invoke("main", "feasibility_report", Json::object()));
    EXPECT_NE(missing.find("missing required key report"), std::string::npos) << missing;

    // open_external answers null on success and records the opened URL with the fixture's desktop.
    EXPECT_TRUE(json_value(shell.invoke("main", "open_external", Json{{"url", "https://example.com/x"}})).is_null());
    EXPECT_EQ(shell.desktop().opened_urls(), std::vector<std::string>{"https://example.com/x"});
    auto number = error_text(shell.invoke("main", "open_external", Json{{"url", 42}}));
    EXPECT_NE(number.find("invalid type: integer `42`, expected a string"), std::string::npos) << number;
    // A file: URL is refused and is not opened: the count of opened URLs stays at 1.
    EXPECT_TRUE(is_error(shell.invoke("main", "open_external", Json{{"url", "file:///usr/bin/xterm"}})));
    EXPECT_EQ(shell.desktop().opened_urls().size(), 1u);
    // Makes the desktop's opener fail; its message becomes the command's error text unchanged.
    shell.desktop().fail_operation("opener:open_url", "no handler for the address");
    EXPECT_EQ(error_text(shell.invoke("main", "open_external", Json{{"url", "mailto:a@b.c"}})),
              "no handler for the address");
}

TEST(CommandHandler, BuiltInCommandsFollowTheCapability) {
    nalvo::testing::ShellFixture shell;
    ASSERT_TRUE(shell.start());
    // The app| commands answer both windows, while updater|check and clipboard|write_image are
    // refused to main, and every command from the unknown label "stranger" is refused with the
    // same "not allowed by ACL" wording.
    EXPECT_EQ(json_value(shell.invoke("main", "app|version")), "1.0.10");
    EXPECT_EQ(json_value(shell.invoke("quick-nalvo", "app|identifier")), "com.dorvanel.app.nalvo3.direct");
    EXPECT_EQ(error_text(shell.invoke("main", "updater|check")), "Command updater|check not allowed by ACL");
    EXPECT_EQ(error_text(shell.invoke("main", "clipboard|write_image")),
              "Command clipboard|write_image not allowed by ACL");
    EXPECT_EQ(error_text(shell.invoke("stranger", "app|version")), "Command app|version not allowed by ACL");
    // Emitting nalvo:update-status from a page is refused as reserved for the shell.
    EXPECT_EQ(error_text(shell.invoke("main", "event|emit", Json{{"event", "nalvo:update-status"}, {"payload", 1}})),
              "Event nalvo:update-status is reserved for the shell");
    // emit_to with target quick-nalvo must deliver exactly one page:hello event, to that window.
    EXPECT_TRUE(json_value(shell.invoke("main", "event|emit_to",
                                        Json{{"target", "quick-nalvo"}, {"event", "page:hello"}, {"payload", 2}}))
                    .is_null());
    std::vector<platform::headless::DeliveredEvent> events;
    for (const auto& event : shell.desktop().events())
        if (event.event == "page:hello") events.push_back(event);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].window_label, "quick-nalvo");
    // A payload holding a repeated key is the event command's argument error; nothing is sent.
    EXPECT_EQ(error_text(shell.desktop().invoke_json_body("main", "event|emit",
                                                          R"({"event":"page:twice","payload":{"a":1,"a":2}})")),
              "invalid args `payload` for command `event|emit`: duplicate field `a`");
    // No page:twice event may have been delivered.
    for (const auto& event : shell.desktop().events()) EXPECT_NE(event.event, "page:twice");
    // Autostart reads as disabled in a fresh fixture and as enabled once enable has answered null.
    EXPECT_EQ(json_value(shell.invoke("main", "autostart|is_enabled")), false);
    EXPECT_TRUE(json_value(shell.invoke("main", "autostart|enable")).is_null());
    EXPECT_EQ(json_value(shell.invoke("main", "autostart|is_enabled")), true);
}

// The built-ins and the shell's commands share one decoder, so the page reads one error text
// for the same mistake whichever kind of command it called.
TEST(ArgumentDecoding, BuiltInsAndShellCommandsGiveTheSameErrors) {
    nalvo::testing::ShellFixture shell;
    ASSERT_TRUE(shell.start());
    struct Case {
        const char* name;
        Json payload;
        const char* error;
    } cases[] = {
        {"event|emit", Json{{"event", 5}},
         "invalid args `event` for command `event|emit`: invalid type: integer `5`, expected a string"},
        {"clipboard|write_text", Json{{"text", true}},
         "invalid args `text` for command `clipboard|write_text`: invalid type: boolean `true`, expected a string"},
        {"opener|open_url", Json{{"url", nullptr}},
         "invalid args `url` for command `opener|open_url`: invalid type: null, expected a string"},
        {"open_external", Json{{"url", 5}},
         "invalid args `url` for command `open_external`: invalid type: integer `5`, expected a string"},
    };
    // Each error has the form "invalid args `<key>` for command `<name>`: <reason>", for built-ins
    // and shell commands alike.
    for (const auto& c : cases) EXPECT_EQ(error_text(shell.invoke("main", c.name, c.payload)), c.error) << c.name;
    // RawBody{{1}, {}} is a one-byte body with no headers; a command that reads JSON keys rejects
    // a bytes payload with this reason.
    EXPECT_EQ(
        error_text(shell.invoke_raw("main", "event|emit", platform::RawBody{{1}, {}})),
        "invalid args `event` for command `event|emit`: command event|emit expected a value for key event but the "
        "IPC call used a bytes payload");
}

// Calls the argument helpers directly on requests built by request_with, covering optional u64
// ranges, booleans, bytes payloads, nulls, string lists and numbers.
TEST(ArgumentDecoding, TheRulesThePageSees) {
    using platform::args::optional_u64;
    struct U64Case {
        Json payload;
        bool ok;
        std::optional<std::uint64_t> value;
    } u64_cases[] = {
        {Json::object(), true, std::nullopt},
        {Json{{"presentationId", nullptr}}, true, std::nullopt},
        {Json{{"presentationId", 7}}, true, 7},
        {Json{{"presentationId", 18446744073709551615ull}}, true, 18446744073709551615ull},
        {Json{{"presentationId", -1}}, false, std::nullopt},
        {Json{{"presentationId", 1.5}}, false, std::nullopt},
        {Json{{"presentationId", "7"}}, false, std::nullopt},
        {Json{{"PresentationId", 7}}, true, std::nullopt},
    };
    // An absent or null key is an ok empty value; 7 and the u64 maximum decode; -1, 1.5 and "7"
    // fail; keys match case-sensitively, so PresentationId counts as absent.
    for (const auto& c : u64_cases) {
        auto request = request_with("quick_nalvo_hide", c.payload);
        auto value = optional_u64(request, "presentationId");
        EXPECT_EQ(value.has_value(), c.ok) << c.payload.dump();
        // The outer result says whether decoding succeeded; its inner optional holds the number
        // only when the key was present.
        if (value && c.ok) {
            EXPECT_EQ(*value, c.value) << c.payload.dump();
        }
    }

    auto ready = request_with("quick_nalvo_ready", Json{{"hasDraft", true}});
    // A missing required boolean names the key twice: in the prefix and in the "missing required
    // key" reason.
    EXPECT_EQ(
        platform::args::boolean(ready, "hasSession").error(),
        "invalid args `hasSession` for command `quick_nalvo_ready`: command quick_nalvo_ready missing required key hasSession");
    // optional_boolean on an empty object gives an ok result that holds no value.
    EXPECT_EQ(platform::args::optional_boolean(request_with("quick_nalvo_ready", Json::object()), "hasDraft").value(),
              std::nullopt);

    auto raw = request_with("native_request", platform::RawBody{{1, 2}, {}});
    EXPECT_EQ(platform::args::string(raw, "id").error(),
              "invalid args `id` for command `native_request`: command native_request expected a value for key id but "
              "the IPC call used a bytes payload");

    auto any_null = request_with("feasibility_report", Json{{"report", nullptr}});
    // any accepts a null as present, while string rejects a null url.
    EXPECT_TRUE(platform::args::any(any_null, "report"));
    EXPECT_TRUE(platform::args::any(any_null, "report")->is_null());
    EXPECT_FALSE(platform::args::string(request_with("x", Json{{"url", nullptr}}), "url"));
    // strings fails when any element is not a string.
    EXPECT_FALSE(platform::args::strings(request_with("x", Json{{"paths", {"a", 1}}}), "paths"));
    EXPECT_EQ(platform::args::strings(request_with("x", Json{{"paths", {"a", "b"}}}), "paths")->size(), 2u);
    // number answers a double, so the integer 12 reads as 12.0.
    EXPECT_EQ(*platform::args::number(request_with("x", Json{{"height", 12}}), "height"), 12.0);
}

} // namespace
