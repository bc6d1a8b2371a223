#pragma once
// Shared pieces of the dictation tests: synthetic models, test signals, WAV reading, an event
// recorder for the session sink.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include <platform/audio/file_capture.hpp>
#include <speech_runtime/recognizer.hpp>

namespace dictation_test {

std::filesystem::path model_file(const std::string& name);  // hello.bin
speech::ModelSpec spec_of(const std::filesystem::path& path);
std::filesystem::path temp_dir(const std::string& prefix);

// A loaded engine with the model whose decoder says "Hello world." for any speech.
std::shared_ptr<speech::SpeechEngine> hello_engine();

// The script delivered as fast as the device thread goes, in no more buffers than the capture
// session's queue holds: the session can never fall behind such a feed, however long the machine
// keeps it from running. Throws when the script's buffers do not fit.
platform::audio::FileCaptureScript unpaced(platform::audio::FileCaptureScript script);

// 16 kHz helpers: a voiced tone (amplitude 0.1) and silence.
void append_tone(std::vector<float>& out, double seconds, std::uint32_t rate = 16'000, unsigned channels = 1);
void append_silence(std::vector<float>& out, double seconds, std::uint32_t rate = 16'000, unsigned channels = 1);

struct WavFile {
    std::uint32_t riff_size = 0;
    std::uint32_t data_size = 0;
    std::uint64_t file_size = 0;
    std::vector<std::int16_t> samples;  // every sample after the header, whatever the sizes say
};
WavFile read_wav(const std::filesystem::path& path);
// Waits until the header of a WAV file being recorded counts at least `bytes` of data.
bool wait_for_header(const std::filesystem::path& path, std::uint32_t bytes, std::chrono::milliseconds limit);

struct SessionEvent {
    std::string event;
    std::string text;
};
class EventRecorder {
public:
    void add(std::string_view event, const std::string& text);
    std::vector<SessionEvent> events() const;
    bool wait_for(const std::string& event, std::size_t count, std::chrono::milliseconds limit) const;
    std::size_t count(const std::string& event) const;

private:
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<SessionEvent> events_;
};

} // namespace dictation_test
