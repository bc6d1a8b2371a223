#pragma once
// Retained recordings: every microphone recording and every imported audio file is kept as
// one file in "speech-recordings" of the local data folder, so failed or cancelled work can be
// retried without losing the audio. Nothing here deletes a recording.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <platform/app.hpp>
#include <platform/command.hpp>
#include <platform/result.hpp>

namespace nalvo {

// The folder may hold less than this when a new recording or import begins (384 MiB).
inline constexpr std::uint64_t kRecordingsCapacity = 402'653'184;
inline constexpr std::size_t kMaxStagedBytes = 25'165'824;         // 24 MiB per import
inline constexpr std::uint64_t kMaxSliceBytes = 524'288;           // 512 KiB per read
inline constexpr std::uint64_t kMaxRecordingBytes = 134'217'728;  // 128 MiB readable

// The file of a recording identifier: "<id>.<ext>" with the extension remembered for an
// import, else "wav". Creates the folder. Errors are codes: "invalid_recording",
// "recording_storage_failed", "busy".
platform::Result<std::filesystem::path> recording_path(platform::App& app, std::string_view id);
// Fails with "recording_capacity_save_or_remove_retained_audio" once the folder holds 384 MiB.
platform::Status check_recordings_capacity(platform::App& app);
// The import extension for a MIME type (case-sensitive substring, first match), or none.
std::optional<std::string_view> extension_for_mime(std::string_view mime);
// The MIME header as the import takes it: tab and printable ASCII only, else the generic type.
std::string audio_mime_from_header(const platform::RawBody& body);

// The import's file work on the blocking pool: the capacity check, the extension, and a new
// file created exclusively under the first free identifier from time_ns on (100 ns apart),
// so an import never replaces or takes over a retained recording. Answers the identifier.
platform::Result<std::string> stage_speech_audio(platform::App& app, std::uint64_t time_ns, std::string_view mime,
                                                 const platform::Bytes& bytes);

namespace testing {
// Runs inside the import's blocking task once the file is written, before the task returns.
void set_stage_write_hook(std::function<void(const std::string& id)> hook);
} // namespace testing

} // namespace nalvo
