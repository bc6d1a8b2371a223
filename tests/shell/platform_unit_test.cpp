#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <thread>
#include <stdexcept>

#include <unistd.h>

#include <platform/autostart.hpp>
#include <platform/command.hpp>
#include <platform/json.hpp>
#include <platform/mutex.hpp>
#include <platform/single_instance.hpp>
#include <platform/task_pool.hpp>
#include <platform/url.hpp>

namespace {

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

TEST(DesktopEntry, EnableWritesAnEntryEndingInTheLaunchArguments) {
    auto dir = std::filesystem::temp_directory_path() / ("nalvo-autostart-" + std::to_string(::getpid()));
    platform::XdgAutostart autostart(dir, "com.example.app", "Example", "/opt/Ex ample/app", {"--minimized"});
    ASSERT_TRUE(autostart.enable());
    EXPECT_EQ(autostart.is_enabled(), true);
    std::ifstream in(autostart.entry_path());
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_NE(text.find("\nExec=\"/opt/Ex ample/app\" --minimized\n"), std::string::npos) << text;
    ASSERT_TRUE(autostart.disable());
    EXPECT_EQ(autostart.is_enabled(), false);
    std::filesystem::remove_all(dir);
}

TEST(LaunchMessage, RoundTripsAndRefusesTruncation) {
    platform::LaunchMessage message{{"/usr/bin/nalvo", "--native-inbox", "", "ünïcode arg"}, "/home/u/work dir"};
    auto bytes = platform::encode_launch_message(message);
    auto decoded = platform::decode_launch_message(bytes);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->args, message.args);
    EXPECT_EQ(decoded->cwd, message.cwd);
    for (std::size_t cut = 0; cut < bytes.size(); ++cut)
        EXPECT_FALSE(platform::decode_launch_message(std::string_view(bytes).substr(0, cut))) << cut;
    EXPECT_FALSE(platform::decode_launch_message(bytes + "x"));
}

TEST(Accelerator, ParsesTheShortcutForms) {
    auto parsed = platform::parse_accelerator("Ctrl+Shift+ArrowUp");
    ASSERT_TRUE(parsed);
    EXPECT_TRUE(parsed->ctrl && parsed->shift && !parsed->alt && !parsed->super);
    EXPECT_EQ(parsed->key, "ArrowUp");
    EXPECT_EQ(parsed->to_string(), "Ctrl+Shift+ArrowUp");
    EXPECT_EQ(platform::parse_accelerator("Shift+Super+ArrowDown")->to_string(), "Shift+Super+ArrowDown");
    EXPECT_EQ(platform::parse_accelerator("Ctrl+,")->key, ",");
    for (const char* bad : {"", "Ctrl+", "Hyper+A", "Ctrl+NoSuchKey", "Ctrl++"})
        EXPECT_FALSE(platform::parse_accelerator(bad)) << bad;
}

TEST(ExternalUrl, OnlyBrowserMailAndPhoneAddresses) {
    for (const char* good : {"https://example.com/a?b", "http://example.com", "HTTPS://EXAMPLE.COM", "mailto:a@b.c", "tel:+123"})
        EXPECT_TRUE(platform::check_external_url(good)) << good;
    for (const char* bad : {"file:///etc/passwd", "/usr/bin/xterm", "javascript:alert(1)", "smb://host/share", "https:",
                            "https://", "", ":x", "ms-settings:privacy", "https://a.b/\n", "C:\\Windows\\system32\\calc.exe"})
        EXPECT_FALSE(platform::check_external_url(bad)) << bad;
}

TEST(Json, StrictParseRefusesRepeatedKeys) {
    EXPECT_TRUE(platform::parse_json_strict(R"({"a":1,"b":{"a":2}})"));
    EXPECT_FALSE(platform::parse_json_strict(R"({"a":1,"a":2})"));
    EXPECT_FALSE(platform::parse_json_strict(R"({"o":{"k":1,"k":1}})"));
    EXPECT_FALSE(platform::parse_json_strict(R"({"a":1} x)"));
    EXPECT_EQ(platform::dump_json(platform::Json::parse(R"({"b":1,"a":[true,null]})")), R"({"b":1,"a":[true,null]})");
}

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
        EXPECT_EQ(healthy.try_lock().first, platform::Mutex<int>::TryState::busy);
    }
    EXPECT_EQ(healthy.try_lock().first, platform::Mutex<int>::TryState::acquired);
}

TEST(Responder, AnswersOnceAndRejectsWhenDropped) {
    std::vector<platform::CommandAnswer> answers;
    {
        platform::Responder responder([&](platform::CommandAnswer a) { answers.push_back(std::move(a)); });
        responder.resolve(1);
        responder.reject("second");
    }
    { platform::Responder dropped([&](platform::CommandAnswer a) { answers.push_back(std::move(a)); }); }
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
            if (all_started.wait_for(lock, 10s, [&] { return started == kTasks; })) ++met;
        });
    pool.wait_idle();
    EXPECT_EQ(met, kTasks) << "tasks waited for a thread while others blocked";
    EXPECT_LE(pool.threads(), static_cast<std::size_t>(kTasks));
    for (int i = 0; i < 200 && pool.threads() > 0; ++i) std::this_thread::sleep_for(20ms);
    EXPECT_EQ(pool.threads(), 0u) << "idle threads end";
    // A pool that shrank still runs work.
    bool ran = false;
    pool.spawn([&] { ran = true; });
    pool.wait_idle();
    EXPECT_TRUE(ran);
}

TEST(TaskPool, NeverExceedsItsBound) {
    platform::TaskPool pool("test-bounded", 3);
    std::atomic<int> running{0};
    std::atomic<int> most{0};
    for (int i = 0; i < 30; ++i)
        pool.spawn([&] {
            int now = ++running;
            for (int seen = most.load(); now > seen && !most.compare_exchange_weak(seen, now);) {
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
            --running;
        });
    pool.wait_idle();
    EXPECT_LE(most.load(), 3);
    EXPECT_LE(pool.threads(), 3u);
}

} // namespace
