// A process that records until it is killed: the file-fed microphone into the WAV path given as
// its argument. Prints "recording" once the session has started. The microphone hears 2.5 s
// and then nothing, so the file ends mid-way between two header updates, and the session can
// never fall behind it however busy the machine is.
#include <atomic>
#include <cstdio>

#include <platform/audio/file_capture.hpp>

#include "windows_speech/capture_session.hpp"

int main(int argc, char** argv) {
    if (argc != 2) return 2;
    constexpr std::size_t kFrames = 40'000;
    constexpr std::size_t kFramesPerBuffer = 1'600;
    static_assert(kFrames / kFramesPerBuffer <= nalvo::windows_speech::kCaptureQueueBuffers);
    platform::audio::FileCaptureScript script;
    script.format = {platform::SampleType::i16, 1, 16'000, "s16le"};
    script.samples = std::vector<std::int16_t>(kFrames, 3'000);
    script.frames_per_buffer = kFramesPerBuffer;
    script.speed = 0;
    script.stays_open = true;
    platform::audio::FileCaptureHost host(script);
    std::atomic<bool> cancel{false}, stop{false};
    nalvo::windows_speech::CaptureSessionRequest request;
    request.capture = &host;
    request.wav_path = argv[1];
    request.locale = "en";
    request.engine = std::make_shared<speech::SpeechEngine>();
    request.cancel = &cancel;
    request.stop = &stop;
    request.sink = [](std::string_view event, const std::string&) {
        if (event == "ready") {
            std::puts("recording");
            std::fflush(stdout);
        }
    };
    (void)nalvo::windows_speech::run_capture_session(request);
    return 1;
}
