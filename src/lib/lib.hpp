#pragma once
// Start-up: the assembly of the application and the setup hook.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <platform/app.hpp>

#include "assets/asset_table.hpp"

namespace nalvo {

// The shell's entry point: assembles the application on the real desktop and runs its
// event loop. Never returns.
[[noreturn]] void run(std::vector<std::string> args);

// The application on the given desktop, not yet built: the single-instance hand-over first (a
// second launch gives its arguments to the running instance and ends; left out for the speech
// self-test, which runs in a process of its own), then start at login, clipboard, opener, the
// global shortcut, the page-load hook, the managed states, the command handler, setup and the
// window-event hook.
platform::AppBuilder assemble_app(std::unique_ptr<platform::Backend> backend, std::vector<std::string> args);

// Builds the context on a thread of its own with an 8 MiB stack and joins it at once. The
// context (configuration, capability table, the table of several hundred embedded assets) is
// built in one go; on its own thread it has a known stack instead of the main thread's, which
// the system sets (1 MiB by default for a Windows executable, `ulimit -s` on Linux).
// Ends the process with status 101 when building the context fails.
using ContextFactory = platform::Result<platform::Context> (*)(const assets::AssetTable&);
platform::Context build_context_on_thread(const assets::AssetTable& table, ContextFactory factory = nullptr);

inline constexpr std::size_t kContextThreadStack = 8u << 20;

platform::Status setup_app(platform::App& app);

struct StartupArgs {
    bool minimized = false;
    bool native_inbox = false;
    std::optional<std::size_t> speech_smoke;  // position of the first "--speech-smoke"
};
StartupArgs read_startup_args(const std::vector<std::string>& args);

} // namespace nalvo
