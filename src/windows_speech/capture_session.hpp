#pragma once
// The live capture session of a "speech.start": records the default microphone into a retained
// 16 kHz mono WAV file and transcribes it while it is being recorded, on a partial-recognition
// thread that reports the running transcript after every window.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <platform/audio_capture.hpp>
#include <speech_runtime/recognizer.hpp>

#include "windows_speech/bounded_queue.hpp"

namespace nalvo::windows_speech {

inline constexpr std::size_t kMaxDeviceBufferSamples = 1'536'000;  // 1 s of 8 channels at 192 kHz
inline constexpr std::size_t kCaptureQueueBuffers = 32;
inline constexpr std::size_t kWindowQueueWindows = 2;
inline constexpr std::uint64_t kSnapshotEverySamples = 48'000;  // 3 s
inline constexpr std::uint64_t kHeaderEverySamples = 16'000;    // 1 s
inline constexpr std::uint64_t kMaxRecordingSamples = 28'800'000;  // 30 minutes
inline constexpr unsigned kMaxCaptureChannels = 8;
inline constexpr std::uint32_t kMinCaptureRate = 8'000;
inline constexpr std::uint32_t kMaxCaptureRate = 192'000;

// "ready", "partial" and "overload", with their text; called from the session's threads.
using SessionEventSink = std::function<void(std::string_view event, const std::string& text)>;

struct RecognizerWindow {
    bool final = false;
    std::vector<float> samples;
    bool continuation = false;
};
using WindowQueue = BoundedQueue<RecognizerWindow>;

struct CaptureSessionRequest {
    platform::AudioCaptureHost* capture = nullptr;  // none: no microphone
    std::filesystem::path wav_path;
    std::string locale;
    std::shared_ptr<speech::SpeechEngine> engine;
    const std::atomic<bool>* cancel = nullptr;
    const std::atomic<bool>* stop = nullptr;
    SessionEventSink sink;
    speech::TranscribeTuning tuning;  // test knobs; production leaves it empty
};

// Runs on the caller's thread; returns once the file is finalised and the recognizer has ended.
speech::Outcome<std::string> run_capture_session(const CaptureSessionRequest& request);

// The partial-recognition thread's body: transcribes windows in order, sends "partial" after
// each, keeps the final ones. Returns the committed transcript, or a code.
speech::Outcome<std::string> run_partial_recognizer(WindowQueue::Receiver& windows, std::string_view locale,
                                                    speech::SpeechEngine& engine, const std::atomic<bool>& cancel,
                                                    std::atomic<std::uint64_t>& in_flight, const SessionEventSink& sink,
                                                    const speech::TranscribeTuning& tuning = {});

// What the session knows when it has stopped; capture_session_result picks the answer.
struct CaptureSessionEnd {
    bool recognizer_crashed = false;          // the recognizer failed instead of answering
    std::optional<std::string> session_error;  // "permission_denied" or "recording_storage_failed"
    bool drain_failed = false;
    bool finalize_failed = false;
    speech::Outcome<std::string> recognizer = std::string();
    bool cancelled = false;
    bool capture_overload = false;
    bool recognition_overload = false;
    std::uint64_t total_samples = 0;
};
speech::Outcome<std::string> capture_session_result(const CaptureSessionEnd& end);

// Accepted device formats: 1..8 channels at 8,000..192,000 Hz.
bool is_supported_capture_shape(const platform::CaptureFormat& format);

} // namespace nalvo::windows_speech
