/*
 * Downloads and stages a found release. start_update_download copies the pending record and sets
 * update_busy under the UpdateState lock, then downloads on the network thread with throttled
 * progress reports. verify_and_stage runs on the blocking pool to check the bytes, re-evaluate the
 * manifest with a fresh updater and write the files under pending-update. finish_update_download
 * turns the outcome into the ready phase, or into the available phase with a retry message, and
 * the answer runs once with null or the failure. update_download waits for that answer;
 * spawn_update_download forwards it to the page's responder.
 */
#include "updates/update_download.hpp"

#include <platform/files.hpp>

#include "updates/update_check.hpp"
#include "updates/update_state.hpp"

namespace nalvo {

namespace fs = std::filesystem;

platform::Result<fs::path> pending_update_dir(platform::App& app) {
    auto local = app.paths().local_data;
    // An empty local data path would make the staging folder relative, so it is refused.
    if (local.empty()) return platform::fail("unknown path: the local data folder could not be resolved");
    return local / "pending-update";
}

void discard_pending_update(platform::App& app) {
    auto dir = pending_update_dir(app);
    if (!dir) return;
    std::error_code ignored;
    // The error_code overload keeps a missing folder or a locked file from throwing.
    fs::remove_all(*dir, ignored);
}

platform::Status stage_update(const fs::path& dir, std::span<const std::uint8_t> package,
                              const platform::Json& manifest) {
    std::error_code error;
    fs::create_directories(dir, error);
    if (error) return platform::fail(error.message());
    // Removing a missing file is not an error. The manifest goes first, so a staging interrupted
    // midway never looks complete.
    fs::remove(dir / "manifest.json", error);
    // A note of an earlier staging's install attempt does not hold for this one.
    fs::remove(dir / "install-attempt.json", error);
    // Each file is whole or absent; the manifest, written last, marks the staging complete.
    std::string_view bytes(reinterpret_cast<const char*>(package.data()), package.size());
    NALVO_TRY(platform::replace_file(dir / "package", bytes, {.temp = dir / "package.part"}));
    return platform::replace_file(dir / "manifest.json", platform::dump_json(manifest),
                                  {.temp = dir / "manifest.part"});
}

namespace {

// Progress reports as the chunks come in (on the network thread), at most one per interval.
platform::DownloadProgress progress_reporter(platform::App& app) {
    // A clock set in the managed UpdateSchedule replaces the steady clock.
    auto clock = update_schedule(app).progress_clock;
    if (!clock) clock = [] { return std::chrono::steady_clock::now(); };
    struct Counts {
        std::uint64_t received = 0;
        std::chrono::steady_clock::time_point last_report;
    };
    auto counts = std::make_shared<Counts>();
    // Because last_report starts at the creation time, the first report waits a full interval.
    counts->last_report = clock();
    return [&app, counts, clock = std::move(clock)](std::size_t chunk, std::optional<std::uint64_t> total) {
        counts->received += chunk;
        auto now = clock();
        // Example: with chunks every 30 ms, reports go out at 120 ms and 240 ms. The chunk that
        // brings received to exactly the announced total always reports; without a total, the last
        // amount is reported only if the interval has passed.
        if (now - counts->last_report < kProgressInterval && !(total && counts->received == *total)) return;
        auto received = counts->received;
        change_update_state(app, [&](UpdateFields& fields) {
            fields.status.downloaded = received;
            fields.status.total = total;
        });
        // counts is shared, so every copy of this callback updates the same totals.
        counts->last_report = now;
    };
}

// Steps after the bytes came in: verification, re-validation against a fresh updater, staging.
platform::Status verify_and_stage(platform::App& app, const platform::UpdateRecord& record,
                                  const std::vector<std::uint8_t>& bytes) {
    auto updater = NALVO_TRY(build_updater(app));
    NALVO_TRY(updater->verify(record, bytes));
    // The feed may have moved on while the bytes came in.
    auto fresh_updater = NALVO_TRY(build_updater(app));
    auto fresh = NALVO_TRY(fresh_updater->evaluate(record.manifest));
    // An empty result from evaluate means the manifest no longer names a newer release.
    if (!fresh) return platform::fail("The update is no longer newer than Nalvo.");
    NALVO_TRY(fresh_updater->verify(*fresh, bytes));

    auto dir = NALVO_TRY(pending_update_dir(app));
    return stage_update(dir, bytes, record.manifest);
}

platform::Result<platform::Json> finish_update_download(platform::App& app, platform::Status staged) {
    // Every failure lands here, including a missing updater or a network error. Partial files are
    // removed and the release stays offered for retry.
    if (!staged) {
        discard_pending_update(app);
        set_update_phase(app, UpdatePhase::available, "Download failed. Click to retry. " + staged.error());
        return platform::fail(staged.error());
    }
    change_update_state(app, [](UpdateFields& fields) {
        fields.update_busy = false;
        fields.status.phase = std::string(UpdatePhase::ready);
    });
    // Null is the success value the page receives.
    return nullptr;
}

} // namespace

void start_update_download(platform::App& app, const std::string& label, UpdateAnswer answer) {
    if (label != "main") return answer(platform::fail(kUpdatesUnavailableHere));
    auto state = app.state<UpdateState>();
    if (!state) return answer(platform::fail("the update state is not set up"));
    auto record = std::make_shared<platform::UpdateRecord>();
    {
        auto fields = state->fields.lock();
        if (!fields) return answer(platform::fail(fields.error()));
        auto& current = **fields;
        // A flow that is already running answers null at once, the same answer as success.
        if (current.update_busy) return answer(nullptr);
        if (current.status.phase != UpdatePhase::available) return answer(platform::fail("Check for an update first."));
        if (!current.pending_update) return answer(platform::fail("No update is available."));
        *record = *current.pending_update;
        current.update_busy = true;
    }
    set_update_downloading(app);

    auto updater = build_updater(app);
    if (!updater) return answer(finish_update_download(app, platform::fail(updater.error())));
    // The bytes come in on the network thread; verifying and staging them is blocking work.
    auto reply = std::make_shared<UpdateAnswer>(std::move(answer));
    (*updater)->download_async(
        app.http(), *record, progress_reporter(app),
        [&app, record, reply](platform::Result<std::vector<std::uint8_t>> bytes) {
            if (!bytes) return (*reply)(finish_update_download(app, platform::fail(bytes.error())));
            auto package = std::make_shared<std::vector<std::uint8_t>>(std::move(*bytes));
            app.blocking_pool().run(
                [&app, record, package] { return verify_and_stage(app, *record, *package); },
                [&app, reply](platform::Status staged) { (*reply)(finish_update_download(app, std::move(staged))); },
                platform::kUnansweredCommand);
        });
}

platform::Result<platform::Json> update_download(platform::App& app, const std::string& label) {
    // Blocks the caller until the answer of start_update_download runs.
    return platform::net::wait_for<platform::Result<platform::Json>>(
        [&](UpdateAnswer done) { start_update_download(app, label, std::move(done)); });
}

void spawn_update_download(platform::App& app, platform::CommandRequest& request) {
    // The responder is moved out of the request so that it outlives this call until the answer
    // arrives.
    auto responder = std::make_shared<platform::Responder>(std::move(request.responder));
    start_update_download(app, request.window_label, [responder](platform::Result<platform::Json> outcome) {
        responder->answer(std::move(outcome));
    });
}

} // namespace nalvo
