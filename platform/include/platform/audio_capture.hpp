#pragma once
// Audio capture from the default input device. One abstract facility with two implementations
// that the build or the test chooses: PulseAudio for the real program (audio/pulse_capture.hpp)
// and a file-fed device for tests (audio/file_capture.hpp).
//
// Thread safety: a host and its devices may be used from any thread. The data and error
// callbacks run on the facility's own capture thread; they must not block. release() may be
// called from any thread except the capture thread, and no callback runs after it returns.
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <variant>

#include <platform/result.hpp>

namespace platform {

enum class SampleType { i16, u16, f32, other };

struct CaptureFormat {
    SampleType sample_type = SampleType::f32;
    unsigned channels = 0;
    std::uint32_t sample_rate = 0;
    std::string sample_name;  // the device's own name of its sample layout, for messages
};

// One buffer as the device delivered it, interleaved in the device's channel order.
using CaptureData = std::variant<std::span<const std::int16_t>, std::span<const std::uint16_t>, std::span<const float>>;
using CaptureDataCallback = std::function<void(const CaptureData& buffer)>;
// A stream error: the device went away, the server dropped the stream, ...
using CaptureErrorCallback = std::function<void(const std::string& error)>;

class CaptureStream {
public:
    virtual ~CaptureStream() = default;  // releases when not released yet
    virtual Status start() = 0;
    // Stops the device and ends the capture thread; idempotent.
    virtual void release() = 0;
};

class CaptureDevice {
public:
    virtual ~CaptureDevice() = default;
    // The device's default (shared-mode) format; an error when it cannot be read.
    virtual Result<CaptureFormat> default_format() = 0;
    // An input stream in that format with the facility's default buffer size. The stream owns
    // both callbacks and destroys them when it is released.
    virtual Result<std::unique_ptr<CaptureStream>> build_input_stream(const CaptureFormat& format,
                                                                      CaptureDataCallback on_data,
                                                                      CaptureErrorCallback on_error) = 0;
};

class AudioCaptureHost {
public:
    virtual ~AudioCaptureHost() = default;
    // The default input device; null when there is none (a monitor of an output is not one).
    virtual std::shared_ptr<CaptureDevice> default_input_device() = 0;
};

} // namespace platform
