#pragma once
// Capture from the PulseAudio server's default source. A source that monitors an output is not
// a microphone, so the host answers none for it.
#include <memory>
#include <string>

#include <platform/audio_capture.hpp>

namespace platform::audio {

class PulseCaptureHost final : public AudioCaptureHost {
public:
    explicit PulseCaptureHost(std::string client_name = "Nalvo");
    std::shared_ptr<CaptureDevice> default_input_device() override;

private:
    std::string client_name_;
};

} // namespace platform::audio
