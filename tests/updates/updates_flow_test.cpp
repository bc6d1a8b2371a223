// The update flow of the shell on the headless desktop, against a local signed feed.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <fstream>
#include <thread>

#include <platform/updater.hpp>

#include "bridge/bridge.hpp"
#include "lib/run_events.hpp"
#include "native_bridge/native_bridge.hpp"
#include "support/file_faults.hpp"
#include "support/shell_fixture.hpp"
#include "support/spawn_faults.hpp"
#include "updates/feed.hpp"
#include "updates/update_check.hpp"
#include "updates/update_download.hpp"
#include "updates/update_state.hpp"

namespace {

using namespace nalvo::test;
using nalvo::testing::error_text;
using nalvo::testing::is_error;
using nalvo::testing::json_value;
using platform::Json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

using Sent = nalvo::testing::SentCommand;

// The progress cadence's clock, stepped by the download itself: every reading is `step` after
// the one before, the first taken when the download starts. The feed sends a chunk only once the
// one before has been read, so each chunk is one reading, however the machine schedules them.
class SteppedClock {
public:
    // Every reading is `step` after the one before, counted from this construction time, so the
    // download sees a clock that advances by reads rather than by wall time.
    explicit SteppedClock(std::chrono::milliseconds step) : step_(step) {}
    // Takes a reading. The first call returns origin_, the next origin_ + step, and so on; with a
    // 30 ms step the readings are 0, 30, 60 ms past origin_. Each call wakes the feed thread
    // waiting in wait_for_chunks_before, so the next chunk can go out.
    std::chrono::steady_clock::time_point now() {
        std::lock_guard lock(mutex_);
        read_.notify_all();
        return origin_ + step_ * readings_++;
    }
    // Before the chunk at offset: the chunks before it have each been read.
    void wait_for_chunks_before(std::size_t offset, std::size_t chunk_size) {
        std::unique_lock lock(mutex_);
        // A chunk at `offset` needs offset / chunk_size + 1 readings: the start reading plus one
        // per earlier chunk. At offset 128 with 64-byte chunks, readings_ must exceed 2. After 30
        // s the chunk is sent whatever the count.
        read_.wait_for(lock, 30s, [&] { return readings_ > static_cast<int>(offset / chunk_size); });
    }
    static nalvo::UpdateSchedule schedule(const std::shared_ptr<SteppedClock>& clock) {
        // The same periods as start()'s default; only the progress clock is replaced.
        nalvo::UpdateSchedule schedule{1h, 6h, 10s};
        // The lambda holds a shared_ptr, so the clock lives as long as the schedule that reads it.
        schedule.progress_clock = [clock] { return clock->now(); };
        return schedule;
    }
    static FeedConfig chunks(const std::shared_ptr<SteppedClock>& clock) {
        // This chunk size must equal the 64 passed to wait_for_chunks_before, or the count of
        // readings each chunk waits for would not match the chunks actually sent.
        return {.chunked = true, .chunk_size = 64, .before_chunk = [clock](std::size_t offset) {
                    clock->wait_for_chunks_before(offset, 64);
                }};
    }

private:
    // Fixed at construction; the distance between readings.
    const std::chrono::milliseconds step_;
    const std::chrono::steady_clock::time_point origin_ = std::chrono::steady_clock::now();
    std::mutex mutex_;
    std::condition_variable read_;
    // Number of readings taken so far, guarded by mutex_; also the multiplier of step_ for the
    // next reading.
    int readings_ = 0;
};

// Runs the shell on the headless desktop against a FeedServer, signing packages with the test's
// own key. Each test calls start() after any use_https() and before issuing commands, and reads
// what the page saw through the recorded update-status events.
class UpdateFlow : public ::testing::Test {
protected:
    // The keys folder also holds the CA from use_https, so TearDown removes both together. marker_
    // is the file the published installer script writes when it runs.
    void SetUp() override {
        keys_ = nalvo::testing::make_temp_dir("nalvo-update-keys-");
        signer_ = std::make_unique<TestSigner>(keys_);
        shell_ = std::make_unique<nalvo::testing::ShellFixture>();
        marker_ = shell_->root() / "installed";
    }
    // Held responses are released first, so a request still waiting on the feed can end. The shell
    // then goes before the feed it talks to, and the keys folder goes last.
    void TearDown() override {
        feed_->release_package();
        shell_.reset();
        feed_.reset();
        fs::remove_all(keys_);
    }

    // The feed over HTTPS, with a certificate authority of the test's own (before start()).
    void use_https() {
        // Replaces the plain-HTTP feed made at member initialisation with one serving under this
        // authority.
        ca_ = std::make_unique<TestCa>(keys_ / "ca");
        feed_ = std::make_unique<FeedServer>(*ca_);
    }

    // Setup with the test's feed, key and periods.
    void start(nalvo::UpdateSchedule schedule = {1h, 6h, 10s}) {
        auto& app = shell_->app();
        platform::UpdaterOptions options;
        // The only endpoint is the manifest URL of this test's feed.
        options.config.endpoints = {feed_->url("/stable/latest.json")};
        options.config.pubkey = signer_->public_key_base64();
        options.current_version = app.config().version;
        options.installer_dir = shell_->root() / "installer";
        // Plain HTTP is allowed only when no CA was set up, that is, for the default feed.
        options.allow_plain_http = !ca_;
        if (ca_) options.ca_file = ca_->ca;
        auto* desktop = &shell_->desktop();
        // Exiting goes to the headless desktop, which records the exit code the tests read instead
        // of ending the test process.
        options.exit_process = [desktop](int code) { desktop->exit_process(code); };
        auto service = platform::make_updater_service(std::move(options));
        // An ASSERT in a helper returns only from start(); the failure is recorded and the calling
        // test goes on.
        ASSERT_TRUE(service) << service.error();
        // Both the updater service and the schedule are registered before the shell starts,
        // because the start itself can find staging and begin installing (see StagedAtStart).
        app.manage(std::move(*service));
        app.manage(std::make_shared<nalvo::UpdateSchedule>(schedule));
        ASSERT_TRUE(shell_->start());
    }

    // A shell script used as the package: running it writes "installed" into marker_, which
    // wait_file watches for.
    Bytes installer() const { return to_bytes("#!/bin/sh\necho installed > '" + marker_.string() + "'\n"); }

    // The feed offers this version with the package, signed.
    Json publish(const std::string& version, Bytes package, FeedConfig config = {}) {
        // The signature covers exactly these package bytes, so any change to the served package
        // fails verification.
        auto manifest = release_manifest(version, feed_->url("/package"), signer_->sign(package));
        config.manifest = manifest.dump();
        config.package = std::move(package);
        // configure replaces the feed's whole configuration, including any status or hold options
        // from before.
        feed_->configure(config);
        // Returned so tests can compare it with the manifest.json written to the staging.
        return manifest;
    }

    // Every update-status payload the main window received, in order, over the whole run; its size
    // counts the emitted changes.
    std::vector<Json> statuses() const {
        std::vector<Json> out;
        for (const auto& event : shell_->desktop().events())
            if (event.window_label == "main" && event.event == "nalvo:update-status") out.push_back(event.payload);
        return out;
    }
    // Only the latest status counts: a phase seen earlier and since replaced does not end the
    // wait.
    bool wait_phase(const std::string& phase, std::chrono::milliseconds limit = 30s) {
        return shell_->desktop().pump_until(
            [&] {
                auto all = statuses();
                return !all.empty() && all.back()["phase"] == phase;
            },
            limit);
    }
    // Reads the current status through the command, which does not emit an event.
    Json status() { return json_value(shell_->invoke("main", "update_status")); }
    void settle() {
        // Checks and downloads wait on the network thread, their staging on the blocking pool.
        auto& app = shell_->app();
        app.http().wait_idle();
        app.task_pool().wait_idle();
        app.blocking_pool().wait_idle();
        // Delivers to the windows the events those finished tasks queued, so statuses() includes
        // them.
        shell_->desktop().pump();
    }
    bool main_visible() const { return shell_->desktop().window("main")->state().visible; }
    // The staging folder; a successful download leaves "package" and "manifest.json" in it.
    fs::path staging() const { return shell_->app().paths().local_data / "pending-update"; }

    // Unlike invoke, returns without waiting for the answer; pair it with wait().
    std::shared_ptr<Sent> send(const std::string& label, const std::string& name, Json payload = Json::object()) {
        return shell_->send(label, name, std::move(payload));
    }
    platform::CommandAnswer wait(const std::shared_ptr<Sent>& sent, std::chrono::milliseconds limit = 30s) {
        // A timeout turns into an error with a "test:" text, so a comparison against the expected
        // answer fails instead of hanging.
        if (!shell_->desktop().pump_until([&] { return sent->answered(); }, limit))
            return platform::CommandError{"test: no answer in time"};
        return *sent->answer;
    }
    // Returns the first update-prepare payload to the main window, which is the request id the
    // windows must answer with; later requests are not seen here.
    std::optional<Json> prepare_request() const {
        for (const auto& event : shell_->desktop().events())
            if (event.window_label == "main" && event.event == "nalvo:update-prepare") return event.payload;
        return std::nullopt;
    }
    bool wait_file(const fs::path& path) {
        // Polls every 10 ms for up to 3 000 rounds, about 30 s. The file must also be non-empty,
        // so a file created but not yet written does not count.
        for (int i = 0; i < 3'000; ++i) {
            if (fs::exists(path) && fs::file_size(path) > 0) return true;
            std::this_thread::sleep_for(10ms);
        }
        return false;
    }

    // update_restart from "ready", every window answering that it is ready: the command's answer.
    platform::CommandAnswer restart_answered() {
        auto restart = send("main", "update_restart");
        if (!shell_->desktop().pump_until([&] { return prepare_request().has_value(); }))
            return platform::CommandError{"test: no restart request reached the windows"};
        // The two windows the shell opens; each answers the first prepare request with no error.
        for (const char* label : {"main", "quick-nalvo"})
            (void)shell_->invoke(label, "update_prepared", {{"requestId", *prepare_request()}, {"error", nullptr}});
        return wait(restart);
    }

    // Checks and downloads the published release: phase "ready".
    void reach_ready() {
        ASSERT_EQ(json_value(shell_->invoke("main", "update_check")), nullptr);
        ASSERT_TRUE(wait_phase("available"));
        // invoke waits for the answer, and the download finishes before it answers, so the phase
        // can be read right after.
        auto downloaded = shell_->invoke("main", "update_download");
        ASSERT_EQ(json_value(downloaded), nullptr) << error_text(downloaded);
        ASSERT_EQ(status()["phase"], "ready");
    }

    fs::path keys_;
    std::unique_ptr<TestSigner> signer_;
    std::unique_ptr<TestCa> ca_;
    // A plain-HTTP feed by default; use_https replaces it before start().
    std::unique_ptr<FeedServer> feed_ = std::make_unique<FeedServer>();
    std::unique_ptr<nalvo::testing::ShellFixture> shell_;
    fs::path marker_;
};

TEST_F(UpdateFlow, StartsIdleAtRevisionOne) {
    start();
    auto all = statuses();
    // The initial idle status is the only event before any command.
    ASSERT_EQ(all.size(), 1u);
    // The exact serialised form, field order included, as the page receives it.
    EXPECT_EQ(platform::dump_json(all[0]), R"({"revision":1,"enabled":true,"phase":"idle","version":null,"notes":null,)"
                                           R"("downloaded":0,"total":null,"error":null})");
    // Reading does not count as a change, from any window.
    EXPECT_EQ(status(), all[0]);
    EXPECT_EQ(json_value(shell_->invoke("quick-nalvo", "update_status")), all[0]);
    EXPECT_FALSE(fs::exists(staging()));
    EXPECT_TRUE(main_visible());
}

TEST_F(UpdateFlow, ManualCheckFindsAReleaseAndKeepsIt) {
    start();
    // Hidden first so the check below can be seen to show it again.
    ASSERT_TRUE(shell_->desktop().window("main")->hide());
    publish("1.0.11", installer());
    // Only the main window may check; the refusal emits no status.
    EXPECT_EQ(error_text(shell_->invoke("quick-nalvo", "update_check")), "Updates are unavailable in this window.");
    EXPECT_EQ(statuses().size(), 1u);

    // The command answers null at once; the result arrives later as a status event.
    EXPECT_EQ(json_value(shell_->invoke("main", "update_check")), nullptr);
    ASSERT_TRUE(wait_phase("available"));
    EXPECT_TRUE(main_visible());
    auto all = statuses();
    // idle, checking, available: three events with revisions 1, 2 and 3.
    ASSERT_EQ(all.size(), 3u);
    EXPECT_EQ(all[1]["phase"], "checking");
    EXPECT_EQ(all[1]["revision"], 2);
    EXPECT_EQ(all[2]["revision"], 3);
    EXPECT_EQ(all[2]["version"], "1.0.11");
    // The notes come from the manifest built by release_manifest.
    EXPECT_EQ(all[2]["notes"], "Fixes");

    // A found release is never replaced: later checks only show the main window.
    publish("1.0.12", installer());
    shell_->desktop().click_tray_item("nalvo-direct-update");
    // Neither the tray item nor this call replaces the found 1.0.11 with the newer 1.0.12.
    nalvo::check_for_updates(shell_->app(), false);
    // Waits for the check's network and pool work, so an event it might have emitted would be
    // counted below.
    settle();
    EXPECT_EQ(statuses().size(), 3u);
    EXPECT_EQ(status()["version"], "1.0.11");
}

TEST_F(UpdateFlow, ManualCheckDuringASilentOneOnlyShowsTheMainWindow) {
    start();
    // The feed holds the manifest response, so this check stays in flight until release_package.
    publish("1.0.11", installer(), {.hold_manifest = true});
    nalvo::check_for_updates(shell_->app(), false);
    ASSERT_TRUE(shell_->desktop().window("main")->hide());
    // The manual check joins the running one: it answers at once and shows the main window without
    // starting another check.
    EXPECT_EQ(json_value(shell_->invoke("main", "update_check")), nullptr);
    EXPECT_TRUE(main_visible());
    feed_->release_package();
    ASSERT_TRUE(wait_phase("available"));
    auto all = statuses();
    // The manual check adds no status of its own.
    ASSERT_EQ(all.size(), 2u);  // idle, then the silent result: no "checking"
    EXPECT_EQ(all[1]["revision"], 2);
}

TEST_F(UpdateFlow, UpToDateThenSilentIdleAndFailures) {
    start();
    // A version that is not newer than the running one, so the tray check ends "up-to-date".
    publish("1.0.10", installer());
    shell_->desktop().click_tray_item("nalvo-direct-update");
    ASSERT_TRUE(wait_phase("up-to-date"));
    nalvo::check_for_updates(shell_->app(), false);
    // A silent check that finds nothing newer returns the phase to idle.
    ASSERT_TRUE(wait_phase("idle"));

    // Replaces the published release: only the manifest status is set now.
    feed_->configure({.manifest_status = 500});
    EXPECT_EQ(json_value(shell_->invoke("main", "update_check")), nullptr);
    ASSERT_TRUE(wait_phase("error"));
    auto failed = statuses().back();
    EXPECT_EQ(failed["error"],
              "Could not check for updates. Update check failed with status: 500 Internal Server Error");

    // A silent failure is only a diagnostic line; the page keeps seeing the manual failure.
    ::testing::internal::CaptureStderr();
    // Run with the feed still answering 500.
    nalvo::check_for_updates(shell_->app(), false);
    settle();
    auto diagnostics = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(
        diagnostics.find("[nalvo-updater] Check failed: Update check failed with status: 500 Internal Server Error\n"),
        std::string::npos)
        << diagnostics;
    // The status keeps the manual failure's revision and text.
    EXPECT_EQ(statuses().back(), failed);
    EXPECT_EQ(status(), failed);
}

TEST_F(UpdateFlow, DownloadStagesTheVerifiedPackage) {
    start();
    auto package = installer();
    auto manifest = publish("1.0.11", package);
    // Before any check there is no release to download.
    EXPECT_EQ(error_text(shell_->invoke("main", "update_download")), "Check for an update first.");
    reach_ready();

    std::vector<Json> progress;
    for (const auto& s : statuses())
        if (s["phase"] == "downloading") progress.push_back(s);
    ASSERT_EQ(progress.size(), 2u);  // the start, then the one report at the announced total
    EXPECT_EQ(progress[0]["downloaded"], 0);
    // The start report has no total yet; the total comes with the response.
    EXPECT_EQ(progress[0]["total"], nullptr);
    EXPECT_EQ(progress[1]["downloaded"], package.size());
    EXPECT_EQ(progress[1]["total"], package.size());
    EXPECT_EQ(statuses().back()["downloaded"], package.size());

    // The package is staged byte for byte, and the manifest as the feed served it.
    EXPECT_EQ(read_file(staging() / "package"), package);
    EXPECT_EQ(read_file(staging() / "manifest.json"), to_bytes(platform::dump_json(manifest)));
    // Neither temporary ".part" file remains after staging.
    EXPECT_FALSE(fs::exists(staging() / "package.part"));
    EXPECT_FALSE(fs::exists(staging() / "manifest.part"));

    // A finished download leaves nothing more to download.
    EXPECT_EQ(error_text(shell_->invoke("main", "update_download")), "Check for an update first.");
    EXPECT_EQ(error_text(shell_->invoke("quick-nalvo", "update_download")), "Updates are unavailable in this window.");
    EXPECT_EQ(error_text(shell_->invoke("quick-nalvo", "update_restart")), "Updates are unavailable in this window.");
}

TEST_F(UpdateFlow, FailedDownloadLeavesNothingStagedAndCanBeRetried) {
    start();
    auto package = installer();
    // Built directly so the feed can answer the package with 404 while the manifest stays valid.
    auto manifest = release_manifest("1.0.11", feed_->url("/package"), signer_->sign(package));
    feed_->configure({.manifest = manifest.dump(), .package_status = 404});
    ASSERT_EQ(json_value(shell_->invoke("main", "update_check")), nullptr);
    ASSERT_TRUE(wait_phase("available"));
    fs::create_directories(staging());
    // A stale file from before, which the failed download must clear with the rest.
    std::ofstream(staging() / "package") << "left from before";

    auto failed = shell_->invoke("main", "update_download");
    // The command answers the bare failure text; the status adds the "Download failed. Click to
    // retry." prefix.
    EXPECT_EQ(error_text(failed), "Download request failed with status: 404 Not Found");
    // The phase returns to "available" and the release is kept, so a retry needs no new check.
    EXPECT_EQ(status()["phase"], "available");
    EXPECT_EQ(status()["error"], "Download failed. Click to retry. Download request failed with status: 404 Not Found");
    EXPECT_EQ(status()["version"], "1.0.11");
    // The whole staging folder is gone, the stale file included.
    EXPECT_FALSE(fs::exists(staging()));

    // A package that does not match its signature is refused the same way.
    auto forged = package;
    // One extra byte is enough for the signature over the original package not to match.
    forged.push_back('\n');
    feed_->configure({.manifest = manifest.dump(), .package = forged});
    EXPECT_EQ(error_text(shell_->invoke("main", "update_download")),
              "The update signature does not match the package.");
    EXPECT_FALSE(fs::exists(staging()));

    // The same manifest with the right package: the retry succeeds and clears the error.
    feed_->configure({.manifest = manifest.dump(), .package = package});
    EXPECT_EQ(json_value(shell_->invoke("main", "update_download")), nullptr);
    auto ready = status();
    EXPECT_EQ(ready["phase"], "ready");
    EXPECT_EQ(ready["error"], nullptr);
}

TEST_F(UpdateFlow, ProgressWithoutLengthComesOnTheCadence) {
    // Readings 30 ms apart: the start at 0, then chunk k at 30k ms.
    auto clock = std::make_shared<SteppedClock>(30ms);
    start(SteppedClock::schedule(clock));
    Bytes package = installer();
    package.resize(640, '#');
    // Chunked with no length, so no total is known during the download.
    publish("1.0.11", package, SteppedClock::chunks(clock));
    // 640 bytes make ten 64-byte chunks.
    reach_ready();
    std::vector<std::uint64_t> reports;
    for (const auto& s : statuses())
        if (s["phase"] == "downloading" && s["downloaded"] != 0) {
            EXPECT_EQ(s["total"], nullptr);
            reports.push_back(s["downloaded"].get<std::uint64_t>());
        }
    // Ten chunks 30 ms apart: a report once 100 ms have passed since the last, at the 4th and
    // the 8th chunk, none with a total; "ready" keeps the last one's count.
    EXPECT_EQ(reports, (std::vector<std::uint64_t>{256, 512}));
    EXPECT_EQ(statuses().back()["phase"], "ready");
    // The final count stays at the last report, 512, not the 640 bytes received.
    EXPECT_EQ(statuses().back()["downloaded"], 512);
    EXPECT_EQ(status()["downloaded"], 512);
}

TEST_F(UpdateFlow, ProgressOfSlowChunksCountsEveryByte) {
    // Readings 150 ms apart, each past the 100 ms cadence.
    auto clock = std::make_shared<SteppedClock>(150ms);
    start(SteppedClock::schedule(clock));
    // 320 bytes make five 64-byte chunks, each reported: 64, 128, 192, 256, 320.
    Bytes package = installer();
    package.resize(320, '#');
    // Chunks 150 ms apart: each one comes past the 100 ms cadence.
    publish("1.0.11", package, SteppedClock::chunks(clock));
    reach_ready();
    std::vector<std::uint64_t> reports;
    for (const auto& s : statuses())
        if (s["phase"] == "downloading" && s["downloaded"] != 0)
            reports.push_back(s["downloaded"].get<std::uint64_t>());
    EXPECT_EQ(reports, (std::vector<std::uint64_t>{64, 128, 192, 256, 320}));
    EXPECT_EQ(status()["downloaded"], 320);
    // Without a length the total stays null even once ready.
    EXPECT_EQ(status()["total"], nullptr);
}

TEST_F(UpdateFlow, StagingFailureLeavesNothingStaged) {
    start();
    auto package = installer();
    publish("1.0.11", package);
    ASSERT_EQ(json_value(shell_->invoke("main", "update_check")), nullptr);
    ASSERT_TRUE(wait_phase("available"));
    // The package cannot be written where a folder of that name stands.
    fs::create_directories(staging() / "package.part");
    auto failed = shell_->invoke("main", "update_download");
    // The command answers the bare system error text.
    EXPECT_EQ(error_text(failed), "Is a directory (os error 21)");
    EXPECT_EQ(status()["phase"], "available");
    EXPECT_EQ(status()["error"], "Download failed. Click to retry. Is a directory (os error 21)");
    // The folder that blocked the write goes with the rest of the staging, which is why the retry
    // below succeeds.
    EXPECT_FALSE(fs::exists(staging()));
    // The same release downloads on the retry.
    EXPECT_EQ(json_value(shell_->invoke("main", "update_download")), nullptr);
    EXPECT_EQ(read_file(staging() / "package"), package);
}

TEST_F(UpdateFlow, HttpsFeedWithATestAuthority) {
    use_https();
    start();
    auto package = installer();
    auto manifest = publish("1.0.11", package);
    // The feed's URL for the package uses HTTPS on the loopback address.
    ASSERT_TRUE(manifest["platforms"]["linux-x86_64"]["url"].get<std::string>().starts_with("https://127.0.0.1:"));
    reach_ready();
    EXPECT_EQ(status()["downloaded"], package.size());
    // Over HTTPS the response carries a length, so the total is known.
    EXPECT_EQ(status()["total"], package.size());
    EXPECT_EQ(read_file(staging() / "package"), package);
    EXPECT_EQ(read_file(staging() / "manifest.json"), to_bytes(platform::dump_json(manifest)));
}

TEST_F(UpdateFlow, OneFlowAtATime) {
    start();
    // The feed holds the package response, keeping the download in "downloading" until released.
    publish("1.0.11", installer(), {.hold_package = true});
    ASSERT_EQ(json_value(shell_->invoke("main", "update_check")), nullptr);
    ASSERT_TRUE(wait_phase("available"));
    auto first = send("main", "update_download");
    ASSERT_TRUE(wait_phase("downloading"));
    // Kept to show that the commands below change nothing.
    auto revision = statuses().back()["revision"];
    // While a flow runs, a second download, a restart and a check each answer null without
    // starting anything.
    EXPECT_EQ(json_value(shell_->invoke("main", "update_download")), nullptr);
    EXPECT_EQ(json_value(shell_->invoke("main", "update_restart")), nullptr);
    EXPECT_EQ(json_value(shell_->invoke("main", "update_check")), nullptr);
    EXPECT_EQ(status()["revision"], revision);  // the status still answers at once
    feed_->release_package();
    // Released, the first download finishes normally.
    EXPECT_EQ(json_value(wait(first)), nullptr);
    EXPECT_EQ(status()["phase"], "ready");
    // One package request: the second download did not fetch again.
    EXPECT_EQ(feed_->package_requests(), 1);
}

TEST_F(UpdateFlow, RestartWaitsForEveryWindow) {
    // The third period is short here, so a wait with a window that never answers ends quickly.
    start({1h, 6h, 1500ms});
    // Nothing is downloaded yet.
    EXPECT_EQ(error_text(shell_->invoke("main", "update_restart")), "Download the update first.");
    publish("1.0.11", installer());
    reach_ready();

    // The hidden quick-capture window has to answer too.
    auto restart = send("main", "update_restart");
    ASSERT_TRUE(shell_->desktop().pump_until([&] { return prepare_request().has_value(); }));
    // The first prepare request has id 1.
    EXPECT_EQ(*prepare_request(), 1);
    EXPECT_EQ(statuses().back()["phase"], "installing");
    // A second restart during the wait answers null and starts nothing.
    EXPECT_EQ(json_value(shell_->invoke("main", "update_restart")), nullptr);
    EXPECT_EQ(json_value(shell_->invoke("main", "update_prepared", {{"requestId", 1}, {"error", nullptr}})), nullptr);
    // Only main answered; with quick-nalvo silent, the wait ends without installing.
    EXPECT_EQ(error_text(wait(restart)), "Nalvo could not finish saving. Try restarting again.");
    // The failure returns the phase to "ready", so the restart can be tried again.
    EXPECT_EQ(status()["phase"], "ready");
    EXPECT_EQ(status()["error"], "Nalvo could not finish saving. Try restarting again.");
    // A late answer changes nothing.
    auto after = status();
    // An answer to request 1 after its wait has ended.
    EXPECT_EQ(json_value(shell_->invoke("quick-nalvo", "update_prepared", {{"requestId", 1}})), nullptr);
    EXPECT_EQ(status(), after);
    EXPECT_TRUE(fs::exists(staging() / "manifest.json"));  // a failed restart keeps the staging

    // A window's own failure ends the wait with its text; answers to the old request do not count.
    // Time enough for the answers, so the time limit cannot end this wait first.
    shell_->app().state<nalvo::UpdateSchedule>()->prepare_timeout = 60s;
    // The second restart sends request 2.
    restart = send("main", "update_restart");
    ASSERT_TRUE(wait_phase("installing"));
    // An error answer to the old request 1 does not end the new wait.
    EXPECT_EQ(json_value(shell_->invoke("main", "update_prepared", {{"requestId", 1}, {"error", "stale"}})), nullptr);
    EXPECT_EQ(
        json_value(shell_->invoke("quick-nalvo", "update_prepared", {{"requestId", 2}, {"error", "Draft not saved"}})),
        nullptr);
    // The window's error text is the restart's answer as it stands.
    EXPECT_EQ(error_text(wait(restart)), "Draft not saved");
    EXPECT_EQ(status()["error"], "Draft not saved");
    // A negative or missing request id is refused as an error.
    EXPECT_TRUE(is_error(shell_->invoke("main", "update_prepared", {{"requestId", -1}})));
    EXPECT_TRUE(is_error(shell_->invoke("main", "update_prepared", Json::object())));
    // The installer never ran through either failure.
    EXPECT_FALSE(fs::exists(marker_));
}

TEST_F(UpdateFlow, RestartRunsTheInstaller) {
    start();
    publish("1.0.11", installer());
    reach_ready();
    auto restart = send("main", "update_restart");
    ASSERT_TRUE(wait_phase("installing"));
    // A window that closes during the wait no longer has to answer; one that opens has to.
    ASSERT_TRUE(shell_->desktop().window("quick-nalvo")->destroy());
    platform::WindowConfig late;
    late.label = "quick-nalvo-review-late";
    // Opened during the wait, so it must answer too.
    ASSERT_TRUE(shell_->app().create_window(late, ""));
    shell_->desktop().pump();
    ASSERT_TRUE(shell_->desktop().pump_until([&] { return prepare_request().has_value(); }));
    // Only main answers; the new window has not yet.
    EXPECT_EQ(json_value(shell_->invoke("main", "update_prepared", {{"requestId", 1}, {"error", nullptr}})), nullptr);
    // Within 300 ms the process must not exit, showing the wait still covers the new window.
    EXPECT_FALSE(shell_->desktop().pump_until([&] { return shell_->desktop().exit_code().has_value(); }, 300ms))
        << "the restart went on without the window that opened";
    EXPECT_FALSE(restart->answered());
    // The last window's answer completes the wait and the installer runs.
    EXPECT_EQ(json_value(shell_->invoke("quick-nalvo-review-late", "update_prepared", {{"requestId", 1}})), nullptr);
    ASSERT_TRUE(shell_->desktop().pump_until([&] { return shell_->desktop().exit_code().has_value(); }));
    // The process ends with code 0 after starting the installer.
    EXPECT_EQ(shell_->desktop().exit_code(), 0);
    EXPECT_TRUE(wait_file(marker_));
    // Where ending the process returns, the spent staging goes and the program restarts.
    ASSERT_TRUE(shell_->desktop().pump_until([&] {
        auto log = shell_->desktop().log();
        return std::find(log.begin(), log.end(), "relaunch") != log.end();
    }));
    // The staging is removed once the relaunch is logged.
    EXPECT_FALSE(fs::exists(staging()));
}

TEST_F(UpdateFlow, RestartRefusedWhileANativeRequestIsPending) {
    // Static so the worker, a capture-less lambda, can read it; reset at the start of each run.
    static std::atomic<bool> release{false};
    release = false;
    nalvo::set_speech_worker([](platform::App&, std::string id, std::string, Json, nalvo::SpeechFlagsPtr) {
        // Holds the native request open until `release`, for at most 2 000 × 5 ms, about 10 s,
        // then answers it.
        for (int i = 0; i < 2000 && !release.load(); ++i) std::this_thread::sleep_for(5ms);
        nalvo::send_native_event(id, "result", nullptr);
    });
    start();
    publish("1.0.11", installer());
    reach_ready();
    // Each native request gets the next channel number.
    std::uint64_t channel = 1;
    auto native = [&](const std::string& id) {
        return shell_->invoke("main", "native_request",
                              {{"id", id},
                               {"method", "speech.status"},
                               {"args", Json::object()},
                               {"reply", {{"__nalvoChannel", channel++}}}});
    };
    const std::string refused = "Finish the active recording or capture before restarting.";

    // Accepted, and now pending in the worker.
    ASSERT_FALSE(is_error(native("busy-1")));
    // Refused at once while a native request is pending: the phase stays "ready" and no prepare
    // request goes out.
    EXPECT_EQ(error_text(shell_->invoke("main", "update_restart")), refused);
    EXPECT_EQ(status()["phase"], "ready");
    EXPECT_EQ(status()["error"], refused);
    EXPECT_FALSE(prepare_request());
    release = true;
    // Waits until the worker has answered and nothing is pending, before the next restart.
    ASSERT_TRUE(shell_->desktop().pump_until([] { return !nalvo::has_pending_native_requests(); }));

    // A request that starts while the windows prepare is found after they have answered.
    release = false;
    auto restart = send("main", "update_restart");
    ASSERT_TRUE(shell_->desktop().pump_until([&] { return prepare_request().has_value(); }));
    // Started after the prepare request was sent, so only the check after the answers can see it.
    ASSERT_FALSE(is_error(native("busy-2")));
    for (const char* label : {"main", "quick-nalvo"})
        EXPECT_EQ(json_value(shell_->invoke(label, "update_prepared", {{"requestId", 2}, {"error", nullptr}})),
                  nullptr);
    // The restart is refused even though both windows answered.
    EXPECT_EQ(error_text(wait(restart)), refused);
    EXPECT_FALSE(fs::exists(marker_));
    release = true;
    ASSERT_TRUE(shell_->desktop().pump_until([] { return !nalvo::has_pending_native_requests(); }));
    // Cleared so later tests get no speech worker.
    nalvo::set_speech_worker(nullptr);
}

// Tests that find a staging on disk when the shell starts. The staging is written directly, with
// no download, and later shells are opened over the same root so it outlives each one.
class StagedAtStart : public UpdateFlow {
protected:
    // The signature is passed separately so tests can stage a package with one that does not match
    // it.
    void stage(const std::string& version, const Bytes& package, const std::string& signature) {
        auto manifest = release_manifest(version, feed_->url("/package"), signature);
        ASSERT_TRUE(nalvo::stage_update(staging(), package, manifest));
    }
    // The shell over folders of the test's own, which outlive it as they outlive the program.
    void open_shell(const fs::path& root) {
        // The old shell goes before a new one opens over the same root.
        shell_.reset();
        shell_ = std::make_unique<nalvo::testing::ShellFixture>(root, std::vector<std::string>{"nalvo-desktop"});
        marker_ = root / "installed";
    }
    void expect_start_installs();
    // A start in a child process, with `before` done there first; the child's wait status.
    int start_in_child(const std::function<void()>& before) {
        pid_t child = ::fork();
        if (child < 0) return -1;
        if (child == 0) {
            ::alarm(20);
            before();
            start();
            shell_->desktop().pump_until([] { return false; }, 10s);
            // _Exit skips destructors and exit handlers of the forked copy of the fixture.
            std::_Exit(99);
        }
        int ended = 0;
        // The child writes to the same staging on disk, which the parent's next start then sees.
        return ::waitpid(child, &ended, 0) == child ? ended : -1;
    }
};

// A start that finds the staging installs it: the installer runs and the process ends.
void StagedAtStart::expect_start_installs() {
    start();
    // A staged update starts installing during start(), before any command.
    ASSERT_EQ(status()["phase"], "installing") << status()["error"];
    EXPECT_EQ(status()["version"], "1.0.11");
    ASSERT_TRUE(shell_->desktop().pump_until([&] { return shell_->desktop().exit_code().has_value(); }));
    EXPECT_EQ(shell_->desktop().exit_code(), 0);
    EXPECT_TRUE(wait_file(marker_)) << "the installer did not run";
}

// A failure before the installer has started answers its error and keeps the staging; once its
// cause is gone, the next start installs it.
TEST_F(StagedAtStart, AFailureBeforeTheInstallerStartsLeavesTheUpdateToTheNextStart) {
    namespace file_faults = nalvo::testing::file_faults;
    namespace spawn_faults = nalvo::testing::spawn_faults;
    // One root for every case, so each shell sees what the one before left.
    const auto root = nalvo::testing::make_temp_dir("nalvo-update-next-start-");
    const auto installer_dir = root / "installer";
    struct Case {
        const char* name;
        std::function<void()> put_in;
        std::string error;
    } cases[] = {
        {"the installer's folder is a file", [&] { std::ofstream(installer_dir) << "in the way"; }, "Not a directory"},
        {"a full disk",
         [&] {
             fs::create_directories(installer_dir);
             // Writes under the installer folder fail with ENOSPC.
             file_faults::fail_in(installer_dir, file_faults::Call::write, ENOSPC);
         },
         "Could not write the update installer: No space left on device (os error 28)"},
        {"a folder mounted noexec", [] { spawn_faults::fail(EACCES); },
         "Could not start the update installer: Permission denied"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh shell over the shared root for each case.
        open_shell(root);
        start();
        publish("1.0.11", installer());
        reach_ready();
        c.put_in();
        // The installer error is the restart's answer as it stands.
        EXPECT_EQ(error_text(restart_answered()), c.error);
        // Cleared before the checks below, so the faults do not reach the next start.
        file_faults::clear();
        spawn_faults::clear();
        EXPECT_EQ(status()["phase"], "ready");
        EXPECT_EQ(status()["error"], c.error);
        // The staging is kept, so the next start can install it.
        EXPECT_TRUE(fs::exists(staging() / "manifest.json"));
        EXPECT_FALSE(fs::exists(marker_));

        // Removes the cause: the in-the-way file in the first case, the folder in the others.
        fs::remove_all(installer_dir);
        open_shell(root);
        expect_start_installs();
        // Removed so the next case's wait_file proves a new run of the installer.
        fs::remove(marker_);
    }
    // The shell goes before its root is removed.
    shell_.reset();
    fs::remove_all(root);
}

// Killed just before the installer would have started: nothing ran, so the next start installs.
TEST_F(StagedAtStart, AKillBeforeTheInstallerStartsLeavesTheUpdateToTheNextStart) {
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "ThreadSanitizer ends a forked child that starts threads";
#endif
    stage("1.0.11", installer(), signer_->sign(installer()));
    // The child is killed with SIGKILL where the installer would start, so it never runs.
    int ended = start_in_child([] { nalvo::testing::spawn_faults::kill_instead(); });
    ASSERT_TRUE(WIFSIGNALED(ended) && WTERMSIG(ended) == SIGKILL) << "the start-up install was not killed: " << ended;
    EXPECT_FALSE(fs::exists(marker_));
    // Back in the parent, the staging the child left installs on this start.
    expect_start_installs();
}

TEST_F(StagedAtStart, ValidStagingInstallsBeforeTheMainWindowShows) {
    stage("1.0.11", installer(), signer_->sign(installer()));
    start();
    auto all = statuses();
    ASSERT_GE(all.size(), 2u);
    EXPECT_EQ(all[0]["phase"], "idle");
    EXPECT_EQ(all[1]["revision"], 2);
    EXPECT_EQ(all[1]["phase"], "installing");
    EXPECT_EQ(all[1]["version"], "1.0.11");
    EXPECT_EQ(all[1]["notes"], "Fixes");
    // During the start-up install the main window is not shown.
    EXPECT_FALSE(main_visible());
    ASSERT_TRUE(shell_->desktop().pump_until([&] { return shell_->desktop().exit_code().has_value(); }));
    EXPECT_EQ(shell_->desktop().exit_code(), 0);
    EXPECT_TRUE(wait_file(marker_));
}

TEST_F(StagedAtStart, UnusableStagingsAreDiscarded) {
    auto package = installer();
    struct Case {
        const char* name;
        std::function<void()> prepare;
        bool logged;
    } cases[] = {
        {"not newer", [&] { stage("1.0.10", package, signer_->sign(package)); }, false},
        {"only a part file",
         [&] {
             fs::create_directories(staging());
             std::ofstream(staging() / "package.part") << "half";
         },
         false},
        {"signature no longer verifies", [&] { stage("1.0.11", package, signer_->sign(to_bytes("other"))); }, true},
        {"manifest not JSON",
         [&] {
             stage("1.0.11", package, signer_->sign(package));
             std::ofstream(staging() / "manifest.json") << "{";
         },
         true},
    };
    for (const auto& c : cases) {
        // A fresh shell for each case, so each has its own staging.
        shell_ = std::make_unique<nalvo::testing::ShellFixture>();
        c.prepare();
        ::testing::internal::CaptureStderr();
        start();
        auto diagnostics = ::testing::internal::GetCapturedStderr();
        // A staging that is not newer, or holds only a part file, is dropped without a log line; a
        // bad signature or manifest is logged.
        EXPECT_EQ(diagnostics.find("[nalvo-updater] Discarded invalid pending update: ") != std::string::npos, c.logged)
            << c.name << ": " << diagnostics;
        EXPECT_FALSE(fs::exists(staging())) << c.name;
        EXPECT_EQ(status()["phase"], "idle") << c.name;
        // Each case ends idle with the main window shown.
        EXPECT_TRUE(main_visible()) << c.name;
    }
}

TEST_F(StagedAtStart, FailedInstallShowsTheMainWindow) {
    // Signed correctly but not executable, so starting it fails with an exec format error.
    auto package = to_bytes("not a program");
    stage("1.0.11", package, signer_->sign(package));
    start();
    // The failed install does not end the process.
    EXPECT_FALSE(shell_->desktop().exit_code().has_value());
    ASSERT_TRUE(wait_phase("ready"));
    EXPECT_EQ(statuses().back()["error"],
              "Could not install the update. Could not start the update installer: Exec format error");
    ASSERT_TRUE(shell_->desktop().pump_until([&] { return main_visible(); }));
    // The start-up flags record that the main window shows once ready.
    EXPECT_TRUE(nalvo::startup_flags().load() & nalvo::kShowMainAtReady);
    // The staging is kept after the failure.
    EXPECT_TRUE(fs::exists(staging() / "manifest.json"));
}

// An installer that starts, ends the process and leaves the old program in place: the next start
// finds the note of that attempt and shows the failure instead of running it again.
TEST_F(StagedAtStart, AnInstallerThatLeftTheProgramRunsOnlyOnce) {
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "ThreadSanitizer ends a forked child that starts threads";
#endif
    stage("1.0.11", installer(), signer_->sign(installer()));
    // The first start in a child: there the install ends the process as it really does.
    int ended = start_in_child([&] { shell_->desktop().set_exit_ends_process(true); });
    ASSERT_TRUE(WIFEXITED(ended));
    EXPECT_EQ(WEXITSTATUS(ended), 0) << "the start-up install did not end the process";
    ASSERT_TRUE(wait_file(marker_)) << "the installer did not run";
    fs::remove(marker_);
    // The child's install left the staging in place.
    ASSERT_TRUE(fs::exists(staging() / "manifest.json"));

    // The second start: the same staging is not installed again.
    start();
    settle();
    EXPECT_FALSE(shell_->desktop().exit_code().has_value());
    // The version stays on offer as "available", and the staging is removed.
    EXPECT_EQ(status()["phase"], "available");
    EXPECT_EQ(status()["version"], "1.0.11");
    EXPECT_EQ(status()["error"], "Could not install the update. The installer ended without replacing Nalvo.");
    ASSERT_TRUE(shell_->desktop().pump_until([&] { return main_visible(); }));
    EXPECT_FALSE(fs::exists(staging()));
    // Gives a wrongly started installer time to write the marker before the check below.
    std::this_thread::sleep_for(100ms);
    EXPECT_FALSE(fs::exists(marker_)) << "the installer ran again";
}

TEST_F(UpdateFlow, PeriodicCheckIsSilent) {
    // Published before start, so the first periodic check finds it.
    publish("1.0.11", installer());
    start({50ms, 100ms, 10s});
    ASSERT_TRUE(wait_phase("available"));
    // A periodic check emits no "checking" status.
    for (const auto& s : statuses()) EXPECT_NE(s["phase"], "checking");
    // Stopped before the application goes, so no wake-up of the short period meets it half gone.
    shell_->app().state<nalvo::PeriodicUpdateCheck>()->stop();
}

} // namespace
