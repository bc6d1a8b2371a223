#include "updates/update_download.hpp"

#include <platform/files.hpp>

#include "updates/update_check.hpp"
#include "updates/update_state.hpp"

namespace nalvo {

namespace fs = std::filesystem;

platform::Result<fs::path> pending_update_dir(platform::App& app) {
    auto local = app.paths().local_data;
    if (local.empty()) return platform::fail("unknown path: the local data folder could not be resolved");
    return local / "pending-update";
}

void discard_pending_update(platform::App& app) {
    auto dir = pending_update_dir(app);
    if (!dir) return;
    std::error_code ignored;
    fs::remove_all(*dir, ignored);
}

platform::Status stage_update(const fs::path& dir, std::span<const std::uint8_t> package, const platform::Json& manifest) {
    std::error_code error;
    fs::create_directories(dir, error);
    if (error) return platform::fail(error.message());
    fs::remove(dir / "manifest.json", error);
    // A note of an earlier staging's install attempt does not hold for this one.
    fs::remove(dir / "install-attempt.json", error);
    // Each file is whole or absent; the manifest, written last, marks the staging complete.
    std::string_view bytes(reinterpret_cast<const char*>(package.data()), package.size());
    NALVO_TRY(platform::replace_file(dir / "package", bytes, {.temp = dir / "package.part"}));
    return platform::replace_file(dir / "manifest.json", platform::dump_json(manifest), {.temp = dir / "manifest.part"});
}

namespace {

// Steps after the state change: download, re-validation against a fresh updater, staging.
platform::Status download_and_stage(platform::App& app, const platform::UpdateRecord& record) {
    auto updater = NALVO_TRY(build_updater(app));
    std::uint64_t received = 0;
    auto last_report = std::chrono::steady_clock::now();
    auto progress = [&](std::size_t chunk, std::optional<std::uint64_t> total) {
        received += chunk;
        auto now = std::chrono::steady_clock::now();
        if (now - last_report < kProgressInterval && !(total && received == *total)) return;
        change_update_state(app, [&](UpdateFields& fields) {
            fields.status.downloaded = received;
            fields.status.total = total;
        });
        last_report = now;
    };
    auto bytes = NALVO_TRY(updater->download(record, progress));

    // The feed may have moved on while the bytes came in.
    auto fresh_updater = NALVO_TRY(build_updater(app));
    auto fresh = NALVO_TRY(fresh_updater->evaluate(record.manifest));
    if (!fresh) return platform::fail("The update is no longer newer than Nalvo.");
    NALVO_TRY(fresh_updater->verify(*fresh, bytes));

    auto dir = NALVO_TRY(pending_update_dir(app));
    return stage_update(dir, bytes, record.manifest);
}

} // namespace

platform::Result<platform::Json> update_download(platform::App& app, const std::string& label) {
    if (label != "main") return platform::fail(kUpdatesUnavailableHere);
    auto state = app.state<UpdateState>();
    if (!state) return platform::fail("the update state is not set up");
    platform::UpdateRecord record;
    {
        auto fields = state->fields.lock();
        if (!fields) return platform::fail(platform::kPoisonedLock);
        auto& current = **fields;
        if (current.update_busy) return nullptr;
        if (current.status.phase != update_phase::available) return platform::fail("Check for an update first.");
        if (!current.pending_update) return platform::fail("No update is available.");
        record = *current.pending_update;
        current.update_busy = true;
    }
    set_update_downloading(app);

    auto staged = download_and_stage(app, record);
    if (!staged) {
        discard_pending_update(app);
        set_update_phase(app, update_phase::available, "Download failed. Click to retry. " + staged.error());
        return platform::fail(staged.error());
    }
    change_update_state(app, [](UpdateFields& fields) {
        fields.update_busy = false;
        fields.status.phase = std::string(update_phase::ready);
    });
    return nullptr;
}

void update_download_command(platform::App& app, platform::CommandRequest& request) {
    request.responder.answer(update_download(app, request.window_label));
}

} // namespace nalvo
