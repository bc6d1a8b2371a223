#pragma once
// The restart handshake with the pages, and the install of a staged update (on restart and
// at start-up).
#include <chrono>
#include <optional>

#include <platform/app.hpp>
#include <platform/updater.hpp>

namespace nalvo {

inline constexpr std::chrono::milliseconds kBlockingPause{25};

// The staged release when "pending-update" holds a complete, verified staging that is newer
// than the running version; nothing when there is none or it is not newer.
platform::Result<std::optional<platform::UpdateRecord>> load_staged_update(platform::App& app);
// Runs the staged package's installer, which ends the process. Returns on failure, or after
// asking for a restart where the install returned.
platform::Status install_staged_update(platform::App& app);
void install_staged_update_at_startup(platform::App& app);
void spawn_startup_install(platform::App& app);

// The task of update_restart: null when a flow already runs, else the failure.
platform::Result<platform::Json> update_restart(platform::App& app, const std::string& label);
void spawn_update_restart(platform::App& app, platform::CommandRequest& request);
void update_prepared_command(platform::App& app, platform::CommandRequest& request);

// Called from setup: manages the update state and the updater service, publishes the first status,
// deals with a staged update (installs it, or discards it when invalid or already tried) and
// starts the periodic check thread.
platform::Status setup_updates(platform::App& app);

} // namespace nalvo
