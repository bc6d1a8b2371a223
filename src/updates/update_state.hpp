#pragma once
// The update flow's record and the snapshot of its status fields that the page sees.
//
// One lock guards the record. It is held for field work only: never across an event, an
// updater call, file work or a wait. Every change of a status field adds 1 to revision and
// takes its snapshot under the lock; the snapshot is emitted after the lock is released, so
// the revision, not the order of arrival, tells which snapshot is newer.
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <platform/app.hpp>
#include <platform/mutex.hpp>
#include <platform/updater.hpp>

namespace nalvo {

// The phases of the update flow; the status's phase field holds one of these strings.
struct UpdatePhase {
    static constexpr std::string_view idle = "idle";
    static constexpr std::string_view checking = "checking";
    static constexpr std::string_view up_to_date = "up-to-date";
    static constexpr std::string_view error = "error";
    static constexpr std::string_view available = "available";
    static constexpr std::string_view downloading = "downloading";
    static constexpr std::string_view ready = "ready";
    static constexpr std::string_view installing = "installing";
};

struct UpdateStatus {
    std::uint64_t revision = 0;
    bool enabled = false;
    std::string phase;
    std::optional<std::string> version;
    std::optional<std::string> notes;
    std::uint64_t downloaded = 0;
    std::optional<std::uint64_t> total;
    std::optional<std::string> error;
    bool operator==(const UpdateStatus&) const = default;
};

struct UpdateFields {
    UpdateStatus status;
    std::optional<platform::UpdateRecord> pending_update;
    // Per window label: none for "ready", or the text the window answered.
    std::map<std::string, std::optional<std::string>> prepare_responses;
    std::uint64_t prepare_request_id = 0;
    // A check, a download, a restart handshake or the start-up install is running.
    bool update_busy = false;
};

struct UpdateState {
    platform::Mutex<UpdateFields> fields;
};

platform::Json serialize_update_status(const UpdateStatus& status);

// Adds 1 to revision and copies the status fields; called with the lock held.
UpdateStatus publish_snapshot(UpdateFields& fields);

// "nalvo:update-status" to all windows; callers drop the failure.
platform::Status emit_update_status(platform::App& app, const UpdateStatus& status);

// Clears update_busy and sets phase and error; publishes. Every failure path ends here.
void set_update_phase(platform::App& app, std::string_view phase, std::optional<std::string> error);
// Phase "downloading", downloaded 0, total none, error none; publishes. update_busy stays.
void set_update_downloading(platform::App& app);
// With the lock held: phase, the release's version and notes, error none, pending_update.
void store_available_update(UpdateFields& fields, platform::UpdateRecord record, std::string_view phase);
// Start-up only: the staged release with phase "installing", and update_busy; publishes.
void mark_update_installing(platform::App& app, platform::UpdateRecord record);
bool is_update_installing(platform::App& app);

// Runs the change under the lock and publishes it; false when the state is missing or its
// lock is broken (background steps skip the change then).
bool change_update_state(platform::App& app, const std::function<void(UpdateFields&)>& change);

void update_status_command(platform::App& app, platform::CommandRequest& request);

} // namespace nalvo
