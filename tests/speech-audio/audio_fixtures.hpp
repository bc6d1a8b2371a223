#pragma once
// Audio files made at test time with sox and ffmpeg in a temporary folder, and a fake window
// transcriber that records what it was given.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include <speech_runtime/file_pipeline.hpp>

namespace speech_test {

// The temporary folder of this test process (created at first use, removed at exit).
const std::filesystem::path& fixture_dir();

// Runs a shell command (bounded to 60 s); returns false and describes the failure otherwise.
bool run_tool(const std::string& command, std::string& failure);

// Writes a 16-bit PCM WAV of `frames` frames; `sample(i)` gives frame i's value for every
// channel. When `sparse` is set, frames after `dense_frames` are zero and left as a file hole.
struct WavSpec {
    std::uint32_t rate = 16'000;
    std::uint16_t channels = 1;
    std::uint64_t frames = 0;
    std::uint64_t dense_frames = UINT64_MAX;
};
std::filesystem::path write_wav(const std::string& name, const WavSpec& wav, std::int16_t (*sample)(std::uint64_t));

struct RecordedRun {
    platform::Result<std::string> transcript;
    std::vector<std::vector<float>> utterances;
    std::vector<double> progress;
};

struct RunOptions {
    bool with_progress = true;
    std::atomic<bool>* cancel = nullptr;
    // Sets the cancel flag while the n-th utterance (1-based) is being transcribed.
    std::size_t cancel_at_utterance = 0;
};

// Transcribes with a fake recognizer that answers "u1", "u2", ...
RecordedRun run_file(const std::filesystem::path& path, const RunOptions& options = {});

float mean_square(std::span<const float> samples);

} // namespace speech_test
