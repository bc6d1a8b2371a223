/*
 * Turns the update record's status into the JSON the pages receive, and applies status changes
 * through change_update_state. That function takes the lock, runs the change, adds 1 to revision
 * through publish_snapshot and copies the status, then emits the copy once the lock is released.
 * set_update_phase, set_update_downloading and mark_update_installing are built on it.
 * is_update_installing and update_status_command only read the fields under the lock, and revision
 * stays as it was.
 */
#include "updates/update_state.hpp"

namespace nalvo {

namespace {

// A missing value becomes JSON null rather than a missing key, so every key is present in each
// status.
platform::Json optional_json(const std::optional<std::string>& value) {
    return value ? platform::Json(*value) : platform::Json(nullptr);
}

} // namespace

platform::Json serialize_update_status(const UpdateStatus& status) {
    platform::Json json = platform::Json::object();
    json["revision"] = status.revision;
    json["enabled"] = status.enabled;
    json["phase"] = status.phase;
    json["version"] = optional_json(status.version);
    json["notes"] = optional_json(status.notes);
    json["downloaded"] = status.downloaded;
    // total holds a number rather than a string, so it cannot go through optional_json; none still
    // becomes null.
    json["total"] = status.total ? platform::Json(*status.total) : platform::Json(nullptr);
    json["error"] = optional_json(status.error);
    return json;
}

UpdateStatus publish_snapshot(UpdateFields& fields) {
    // The copy is taken after the increment, so the emitted snapshot carries the new revision.
    fields.status.revision += 1;
    return fields.status;
}

platform::Status emit_update_status(platform::App& app, const UpdateStatus& status) {
    return app.emit("nalvo:update-status", serialize_update_status(status));
}

bool change_update_state(platform::App& app, const std::function<void(UpdateFields&)>& change) {
    auto state = app.state<UpdateState>();
    // A missing state, or a lock that cannot be taken, returns false before change runs, so
    // nothing is published.
    if (!state) return false;
    UpdateStatus snapshot;
    {
        auto fields = state->fields.lock();
        if (!fields) return false;
        change(**fields);
        snapshot = publish_snapshot(**fields);
    }
    (void)emit_update_status(app, snapshot);
    return true;
}

void set_update_phase(platform::App& app, std::string_view phase, std::optional<std::string> error) {
    change_update_state(app, [&](UpdateFields& fields) {
        fields.update_busy = false;
        fields.status.phase = std::string(phase);
        fields.status.error = std::move(error);
    });
}

void set_update_downloading(platform::App& app) {
    change_update_state(app, [](UpdateFields& fields) {
        fields.status.phase = std::string(UpdatePhase::downloading);
        fields.status.downloaded = 0;
        fields.status.total.reset();
        fields.status.error.reset();
    });
}

void store_available_update(UpdateFields& fields, platform::UpdateRecord record, std::string_view phase) {
    fields.status.phase = std::string(phase);
    fields.status.version = record.version;
    fields.status.notes = record.notes;
    fields.status.error.reset();
    // The record is moved last, after its version and notes have been copied out of it.
    fields.pending_update = std::move(record);
}

void mark_update_installing(platform::App& app, platform::UpdateRecord record) {
    change_update_state(app, [&](UpdateFields& fields) {
        store_available_update(fields, std::move(record), UpdatePhase::installing);
        fields.update_busy = true;
    });
}

bool is_update_installing(platform::App& app) {
    auto state = app.state<UpdateState>();
    if (!state) return false;
    auto fields = state->fields.lock();
    // A lock that cannot be taken reads as not installing.
    return fields && (*fields)->status.phase == UpdatePhase::installing;
}

void update_status_command(platform::App& app, platform::CommandRequest& request) {
    auto state = app.state<UpdateState>();
    if (!state) return request.responder.reject("the update state is not set up");
    UpdateStatus snapshot;
    {
        auto fields = state->fields.lock();
        if (!fields) return request.responder.reject(fields.error());
        // Reading leaves revision as it is, so the answer carries the revision of the last
        // published change.
        snapshot = (*fields)->status;
    }
    request.responder.resolve(serialize_update_status(snapshot));
}

} // namespace nalvo
