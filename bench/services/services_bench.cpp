// Remote attachments fetched over loopback (the whole body held in memory, up to the 100 MiB
// limit), saving a download, and one sign-in round trip through the loopback server.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>

#include "auth_server/auth_server.hpp"
#include "bridge/bridge.hpp"
#include "downloads/downloads.hpp"
#include "downloads/remote_fetch.hpp"
#include "services/http_test_server.hpp"
#include "support/shell_fixture.hpp"

namespace {

using namespace nalvo;

// The body is built once before the loop and the server's handler captures it by reference, so
// every request is answered with it; Arg 1 << 20 is 1 MiB and 100 << 20 is 100 MiB.
void BM_FetchAttachment(benchmark::State& state) {
    const std::string body(static_cast<std::size_t>(state.range(0)), 'x');
    testing::HttpTestServer server([&body](const testing::HttpRequest&, testing::HttpConnection& connection) {
        connection.respond(200, body, {{"Content-Type", "application/pdf"}});
    });
    for (auto _ : state) {
        auto fetched = downloads::fetch_attachment(server.url("/a.pdf"));
        // A missing result or a size differing from the served body marks the run as failed.
        if (!fetched || fetched->size() != body.size()) state.SkipWithError("fetch failed");
        benchmark::DoNotOptimize(fetched);
    }
    // Bytes processed are iterations times body size, so 10 iterations at 1 MiB report 10 MiB.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_FetchAttachment)->Arg(1 << 20)->Arg(100 << 20)->Unit(benchmark::kMillisecond);

void BM_SaveDownload(benchmark::State& state) {
    auto folder = testing::make_temp_dir("nalvo-bench-");
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(state.range(0)), 7);
    for (auto _ : state) {
        // Every iteration writes the same name into the same folder.
        auto saved = downloads::write_download_file(folder, "report.pdf", bytes);
        if (!saved) state.SkipWithError("save failed");
        // The saved file is removed with the clock paused, so only the write is timed and each
        // write starts without the previous file.
        state.PauseTiming();
        std::filesystem::remove(*saved);
        state.ResumeTiming();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
    // The folder is removed after the loop, outside the measurement.
    std::filesystem::remove_all(folder);
}
BENCHMARK(BM_SaveDownload)->Arg(1 << 20)->Arg(100 << 20)->Unit(benchmark::kMillisecond);

// A POST to /auth/token until its event has reached the main window.
void BM_SignInRoundTrip(benchmark::State& state) {
    testing::ShellFixture shell;
    shell.start();
    // The shell must be started before the invoke; the answer carries the auth server's port as a
    // JSON integer.
    auto answer = shell.invoke("main", "start_auth_server");
    int port = testing::json_value(answer).get<int>();
    auto url = "http://127.0.0.1:" + std::to_string(port) + "/auth/token";
    for (auto _ : state) {
        // Each iteration sends one form-encoded POST; any reply body other than "ok" marks the run
        // as failed.
        auto reply = testing::http_request("POST", url, "access_token=abc&state=1");
        if (reply.body != "ok") state.SkipWithError("no answer");
    }
    // The auth server is stopped and its threads get up to 5 s to finish while the shell fixture
    // still exists.
    auto auth = shell.app().state<AuthServerState>();
    (void)stop_auth_server(*auth);
    auth->wait_for_threads(std::chrono::seconds(5));
}
BENCHMARK(BM_SignInRoundTrip)->Unit(benchmark::kMicrosecond);

// Commands answered while fetches wait on a server that accepts and never answers (10 image
// fetches and 4 attachments for Arg 1), side by side with no stalled fetch (Arg 0). The
// worst_ms counter is the slowest answer of any command.
void BM_CommandBehindStalledFetches(benchmark::State& state) {
    // Declared before the shell, so it is destroyed after the shell.
    testing::StalledHttpServer stalled;
    testing::ShellFixture shell;
    shell.start();
    // Queues a handle_invoke on the desktop with a responder that drops the answer, so these
    // fetches run without being waited on.
    auto post = [&shell](const char* name, platform::Json payload) {
        shell.desktop().post([&shell, name, payload] {
            platform::CommandRequest request{name, "main", payload,
                                             platform::Responder([](platform::CommandAnswer) {})};
            (void)nalvo::handle_invoke(shell.app(), request);
        });
    };
    if (state.range(0)) {
        for (int i = 0; i < 10; ++i) post("clipboard_fetch", {{"url", stalled.url("/i.png")}});
        for (int i = 0; i < 4; ++i)
            post("open_remote_attachment",
                 {{"name", "a" + std::to_string(i) + ".pdf"}, {"url", stalled.url("/a.pdf")}});
        // Waits up to 5 s until all 14 connections, 10 image fetches plus 4 attachments, are
        // accepted, so timing starts only once every fetch is stalled.
        shell.desktop().pump_until([&] { return stalled.connections() == 14; }, std::chrono::seconds(5));
    }
    const std::pair<const char*, platform::Json> commands[] = {
        {"speech_recording", {{"sessionId", "missing"}, {"offset", 0}, {"length", 1}}},
        {"clipboard_read", platform::Json::object()},
        {"notifications_state", platform::Json::object()},
        {"update_download", platform::Json::object()},
    };
    double worst = 0;
    std::size_t n = 0;
    for (auto _ : state) {
        // Cycles through the four commands: iteration 5 uses commands[4 % 4], the first again.
        const auto& [name, payload] = commands[n++ % std::size(commands)];
        auto started = std::chrono::steady_clock::now();
        auto answer = shell.desktop().invoke("main", name, payload, std::chrono::seconds(30));
        std::chrono::duration<double, std::milli> took = std::chrono::steady_clock::now() - started;
        // Keeps the slowest single answer, not an average.
        worst = std::max(worst, took.count());
        if (testing::error_text(answer) == "test: the command was not answered in time")
            state.SkipWithError("no answer");
    }
    state.counters["worst_ms"] = worst;
}
// A fixed 200 iterations gives both arguments the same work: each of the four commands runs 50
// times.
BENCHMARK(BM_CommandBehindStalledFetches)->Arg(0)->Arg(1)->Iterations(200)->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
