#pragma once
// When the main window is first shown, what a second launch does, and how the process ends.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include <platform/app.hpp>

namespace nalvo {

// The process-wide flag bytes, changed only by atomic read-modify-write operations.
inline constexpr std::uint8_t kShowMainAtReady = 1;
inline constexpr std::uint8_t kNativeInboxStarted = 2;
inline constexpr std::uint8_t kMainShownAtReady = 4;
std::atomic<std::uint8_t>& startup_flags();
std::atomic<std::uint8_t>& exit_deferred();

// Decorations off, show, unminimize, focus: each failure ignored; order kept from any thread.
void show_main_window(platform::App& app);

void handle_run_event(platform::App& app, platform::RunEvent& event);
void handle_second_instance(platform::App& app, std::vector<std::string> args, std::string cwd);
// Waits at most `limit` for speech work to drain, polling every 25 ms, then exits with 0.
void wait_for_speech_then_exit(platform::App& app, std::chrono::milliseconds limit = std::chrono::seconds(5));

// Tests start every case from a fresh process's flags.
void reset_process_flags_for_test();

} // namespace nalvo
