#pragma once
// A capture device fed from memory or a WAV file, for tests and benchmarks: any format, paced in
// real time (or a multiple of it, or as fast as possible), buffer sizes chosen by the test, and
// each failure of the facility on demand. Tests deliver as fast as possible: a feed paced by the
// clock outruns a consumer that the machine's load holds up.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <platform/audio_capture.hpp>

namespace platform::audio {

using CaptureSamples = std::variant<std::vector<std::int16_t>, std::vector<std::uint16_t>, std::vector<float>>;

struct FileCaptureScript {
    bool no_device = false;          // default_input_device answers none
    bool format_unreadable = false;  // default_format fails
    bool build_fails = false;        // build_input_stream fails
    bool start_fails = false;        // CaptureStream::start fails
    // The device's format; a sample type of "other" is reported as it is (for the format checks).
    CaptureFormat format{SampleType::f32, 1, 16'000, "f32"};
    // Interleaved content in the device's sample type (for "other", nothing is ever delivered).
    CaptureSamples samples = std::vector<float>{};
    std::size_t frames_per_buffer = 160;
    // 1: real time; 20: twenty times real time; 0: as fast as the thread can go.
    double speed = 1.0;
    // Frames of silence delivered after the content.
    std::uint64_t silence_frames_after = 0;
    // After the content and its silence the stream stays open, delivering nothing, until it is
    // released: a recording that goes on until it is stopped, with a known amount of audio.
    bool stays_open = false;
    // Delivery stops before the buffer that starts at or past this frame until resume(), so a
    // test can deliver the rest once the consumer has reached a state of its choosing.
    std::optional<std::uint64_t> pause_at_frame;
    // The error callback fires once this many buffers have been delivered (and nothing after).
    std::optional<std::size_t> error_after_buffers;
};

// A script whose format and content are those of a WAV file (integer PCM 16-bit or float 32-bit).
Result<FileCaptureScript> script_from_wav(const std::filesystem::path& path);

class FileCaptureHost final : public AudioCaptureHost, public std::enable_shared_from_this<FileCaptureHost> {
public:
    explicit FileCaptureHost(FileCaptureScript script);
    ~FileCaptureHost() override;

    std::shared_ptr<CaptureDevice> default_input_device() override;

    // ---- the test's side ----
    // Waits until the content and the silence after it have been delivered; false on time-out.
    bool wait_until_delivered(std::chrono::milliseconds limit);
    // Waits until at least frames have been delivered; false on time-out.
    bool wait_for_frames(std::uint64_t frames, std::chrono::milliseconds limit);
    // Lets a delivery stopped at pause_at_frame go on.
    void resume();
    // Reports a stream error now, from the capture thread's side.
    void fail_stream(const std::string& error);
    std::uint64_t frames_delivered() const;
    // Monotonic time at which the first frame of a content position was delivered (for benches).
    std::optional<std::chrono::steady_clock::time_point> delivery_time(std::uint64_t frame) const;
    int streams_built() const;
    int streams_started() const;
    int streams_released() const;

    struct Shared;

private:
    std::shared_ptr<Shared> shared_;
};

} // namespace platform::audio
