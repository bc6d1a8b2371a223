// Fetches stalled on a server that accepts and never answers hold no worker: the commands
// queued behind them answer while they still wait.
#include <gtest/gtest.h>

#include <mutex>
#include <optional>

#include "bridge/bridge.hpp"
#include "services/http_test_server.hpp"
#include "support/shell_fixture.hpp"

namespace nalvo::testing {
namespace {

using namespace std::chrono_literals;
using platform::Json;

using Sent = SentCommand;

TEST(NetworkWaits, StalledFetchesLeaveTheWorkersFree) {
    StalledHttpServer stalled;
    ShellFixture shell;
    ASSERT_TRUE(shell.start());
    std::vector<std::shared_ptr<Sent>> fetches;
    for (int i = 0; i < 10; ++i)
        fetches.push_back(
            shell.send("main", "clipboard_fetch", {{"url", stalled.url("/image-" + std::to_string(i) + ".png")}}));
    for (int i = 0; i < 4; ++i)
        fetches.push_back(shell.send("main", "open_remote_attachment",
                                     {{"name", "a" + std::to_string(i) + ".pdf"}, {"url", stalled.url("/a.pdf")}}));
    // Waits well short of the clipboard fetches' 20 s time-out, which would free the workers.
    ASSERT_TRUE(shell.desktop().pump_until([&] { return stalled.connections() == 14; }, 10s))
        << "connections: " << stalled.connections();

    // A task command, and commands whose work runs on the blocking pool.
    struct Case {
        const char* name;
        Json payload;
    };
    const Case cases[] = {
        {"speech_recording", {{"sessionId", "missing"}, {"offset", 0}, {"length", 1}}},
        {"notifications_state", Json::object()},
        {"clipboard_read", Json::object()},
        {"update_download", Json::object()},
    };
    for (const auto& c : cases) {
        auto answer = shell.desktop().invoke("main", c.name, c.payload, 10s);
        EXPECT_NE(error_text(answer), "test: the command was not answered in time") << c.name;
    }
    for (const auto& fetch : fetches) EXPECT_FALSE(fetch->answered()) << "the server never answers";
    // The shell's end aborts what still waits; every fetch is answered then.
}

} // namespace
} // namespace nalvo::testing
