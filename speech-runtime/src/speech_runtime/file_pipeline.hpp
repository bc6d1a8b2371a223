#pragma once
// Transcription of a stored file with the recognizer left open: decode, mono mix, resample to
// 16 kHz, segment, transcribe each utterance with the given callable, stitch. transcribe_audio_file
// binds the callable to the speech model; tests and benchmarks bind their own.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <string>

#include <platform/result.hpp>

namespace speech {

inline constexpr std::uint32_t kMinInputRate = 8'000;
inline constexpr std::uint32_t kMaxInputRate = 192'000;
inline constexpr std::uint32_t kMaxInputChannels = 8;
inline constexpr std::uint64_t kMaxBufferFrames = 1'920'000;
inline constexpr std::uint64_t kMaxFileSamples = 28'800'000; // 30 minutes at 16 kHz

// One utterance of 16 kHz mono samples -> its text, or a failure code that ends the file.
using WindowTranscriber = std::function<platform::Result<std::string>(std::span<const float> samples)>;
// Seconds of 16 kHz audio processed so far; empty for no progress reports.
using ProgressReporter = std::function<void(double processed_seconds)>;

platform::Result<std::string> transcribe_file_with(const std::filesystem::path& path, const std::atomic<bool>& cancel,
                                                   const ProgressReporter& progress,
                                                   const WindowTranscriber& transcribe);

} // namespace speech
