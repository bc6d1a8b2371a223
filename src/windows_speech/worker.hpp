#pragma once
// The body of every speech request's thread except "speech.stop": the status query, unload,
// the refused model download, the recordings folder, recording info, and the two jobs (a live
// recording and the transcription of a retained recording), one job at a time.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <platform/app.hpp>
#include <platform/json.hpp>
#include <platform/period_wait.hpp>
#include <speech_runtime/recognizer.hpp>

#include "native_bridge/native_bridge.hpp"

namespace nalvo::windows_speech {

inline constexpr std::chrono::milliseconds kIdleUnloadPeriod = std::chrono::seconds(60);
inline constexpr std::uint64_t kMaxRecordingInfoBytes = 134'217'728;  // 128 MiB
inline constexpr std::string_view kSpeechEngineName = "windows-whisper-cpu";

// Knobs that a test manages on its application; a release build manages none and gets the
// shipped model, the 60-second idle unload and untuned inference.
struct SpeechWorkerSettings {
    std::optional<speech::ModelSpec> model_spec;
    std::chrono::milliseconds idle_unload = kIdleUnloadPeriod;
    platform::PeriodWait idle_wait;  // how an idle watchdog waits out its period
    speech::TranscribeTuning tuning;
    std::optional<int> inference_threads;  // in place of the count that loading chose
};

void run_speech_request(platform::App& app, std::string id, std::string method, platform::Json args,
                        SpeechFlagsPtr flags);
// Hands run_speech_request to the request channel's dispatch.
void install_speech_worker();

// The user message for a code.
std::string_view speech_error_message(std::string_view code);
// "partial", "ready" and every other name ("overload") as the request's reply messages.
void emit_session_event(std::string_view id, std::string_view event, const std::string& text);
// "progress" {processedSeconds}; a value that is not finite is sent as null.
void emit_speech_progress(std::string_view id, double seconds);

// Job state, process-wide.
std::atomic<bool>& speech_job_active();
std::atomic<std::uint64_t>& speech_job_generation();
void finish_speech_job(std::chrono::milliseconds idle_unload = kIdleUnloadPeriod, platform::PeriodWait wait = {});
void idle_unload_watchdog(std::uint64_t generation, std::chrono::milliseconds idle_unload,
                          const platform::PeriodWait& wait = {});

// The model's expected form and file that the application's speech jobs use.
const speech::ModelSpec& active_model_spec(platform::App& app);
std::filesystem::path active_model_path(platform::App& app);

namespace testing {
// Clears the job flag and drops the loaded model, as at a fresh start.
void reset_speech_jobs();
// Waits until no idle watchdog is sleeping any more (they are not joined); false on time-out.
bool wait_for_watchdogs(std::chrono::milliseconds limit);
} // namespace testing

} // namespace nalvo::windows_speech
