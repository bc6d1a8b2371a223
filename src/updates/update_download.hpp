#pragma once
// Download of a found release's package and its staging in "pending-update".
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>

#include <platform/app.hpp>
#include <platform/updater.hpp>

namespace nalvo {

// At most one progress report per 100 ms, plus the one when the announced total is reached.
inline constexpr std::chrono::nanoseconds kProgressInterval{100'000'000};

// "pending-update" in the application's local data folder.
platform::Result<std::filesystem::path> pending_update_dir(platform::App& app);
// Removes the folder with everything in it; every failure is ignored.
void discard_pending_update(platform::App& app);
// Writes "package" and then "manifest.json" (through ".part" files); the manifest marks a
// complete staging, so it is removed first and written last.
platform::Status stage_update(const std::filesystem::path& dir, std::span<const std::uint8_t> package,
                              const platform::Json& manifest);

using UpdateAnswer = std::function<void(platform::Result<platform::Json>)>;

// update_download: null when done or when nothing was done, else the failure. It returns at
// once; answer runs when the package is staged or the download failed.
void start_update_download(platform::App& app, const std::string& label, UpdateAnswer answer);
// The same, waited for.
platform::Result<platform::Json> update_download(platform::App& app, const std::string& label);
void spawn_update_download(platform::App& app, platform::CommandRequest& request);

} // namespace nalvo
