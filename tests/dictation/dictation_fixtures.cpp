/*
 * Helpers the dictation tests share. They find model files and build a model's spec from its size
 * and SHA-256, make unique temp directories, load a one-thread engine, and check that an unpaced
 * capture script fits the capture queue. They also generate tone and silence samples and read a
 * WAV's header sizes and 16-bit samples. EventRecorder stores session events under a mutex, and
 * tests wait on it for a given count of one event.
 */
#include "dictation/dictation_fixtures.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>
#include <numbers>
#include <random>
#include <stdexcept>
#include <thread>
#include <variant>

#include <openssl/evp.h>

#include "support/file_bytes.hpp"
#include "windows_speech/capture_session.hpp"

namespace dictation_test {

std::filesystem::path model_file(const std::string& name) {
    return std::filesystem::path(NALVO_DICTATION_MODELS) / name;
}

speech::ModelSpec spec_of(const std::filesystem::path& path) {
    const std::string bytes = test_support::fixture_bytes(path);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    // SHA-256 over the whole file; length receives the digest size.
    EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
    std::string hex;
    for (unsigned int i = 0; i < length; ++i) {
        static constexpr char kHex[] = "0123456789abcdef";
        // High nibble, then low nibble, in lowercase: byte 0xa3 gives "a3".
        hex += kHex[digest[i] >> 4];
        hex += kHex[digest[i] & 15];
    }
    // Name, byte size and hex digest come from the file; the last two values are passed as they
    // stand.
    return speech::ModelSpec{path.filename().string(), bytes.size(), hex, 51865, true};
}

std::filesystem::path temp_dir(const std::string& prefix) {
    std::random_device seed;
    // Two random_device draws make the name; create_directories does not fail if the path already
    // exists.
    auto path = std::filesystem::temp_directory_path() / (prefix + std::to_string(seed()) + std::to_string(seed()));
    std::filesystem::create_directories(path);
    return path;
}

std::shared_ptr<speech::SpeechEngine> hello_engine() {
    const auto path = model_file("hello.bin");
    auto loaded = speech::load_speech_model(path, spec_of(path));
    if (!loaded) throw std::runtime_error("cannot load the test model: " + loaded.error());
    auto engine = std::make_shared<speech::SpeechEngine>();
    // The engine's state is changed only through the guard lock() returns.
    auto slot = engine->lock();
    (*slot)->context = loaded->context;
    // One inference thread: the synthetic model is tiny, and under ThreadSanitizer every hand-off
    // between compute threads costs more than the work.
    (*slot)->threads = 1;
    return engine;
}

platform::audio::FileCaptureScript unpaced(platform::audio::FileCaptureScript script) {
    // At least 1 channel and 1 frame per buffer, so neither division below is by zero.
    const std::size_t channels = std::max(1u, script.format.channels);
    const std::size_t samples = std::visit([](const auto& v) { return v.size(); }, script.samples);
    const std::uint64_t frames = samples / channels + script.silence_frames_after;
    const std::size_t per_buffer = std::max<std::size_t>(1, script.frames_per_buffer);
    // Rounded-up buffer count: 16,000 mono frames at 1,600 per buffer gives 10, and 16,001 frames
    // gives 11.
    const std::uint64_t buffers = (frames + per_buffer - 1) / per_buffer;
    if (buffers > nalvo::windows_speech::kCaptureQueueBuffers)
        throw std::logic_error("a feed of " + std::to_string(buffers) + " buffers can outrun the capture queue");
    // Speed 0 is set only after the check passes; a feed with too many buffers throws instead.
    script.speed = 0;
    return script;
}

void append_tone(std::vector<float>& out, double seconds, std::uint32_t rate, unsigned channels) {
    const auto frames = static_cast<std::size_t>(std::llround(seconds * rate));
    for (std::size_t i = 0; i < frames; ++i) {
        // A 440 Hz sine at amplitude 0.1, with the same value on every channel so frames stay
        // interleaved: 0.5 s at 16,000 Hz gives 8,000 frames.
        const float value = 0.1f * static_cast<float>(std::sin(2.0 * std::numbers::pi * 440.0 * i / rate));
        for (unsigned c = 0; c < channels; ++c) out.push_back(value);
    }
}

void append_silence(std::vector<float>& out, double seconds, std::uint32_t rate, unsigned channels) {
    // Zeros for the rounded frame count times channels: 1.0 s at 16,000 Hz mono appends 16,000.
    out.insert(out.end(), static_cast<std::size_t>(std::llround(seconds * rate)) * channels, 0.0f);
}

WavFile read_wav(const std::filesystem::path& path) {
    const std::string bytes = test_support::fixture_bytes(path);
    // Under 44 bytes there is no full header to read the sizes from.
    if (bytes.size() < 44) throw std::runtime_error("short WAV file " + path.string());
    WavFile wav;
    wav.file_size = bytes.size();
    // Reads the fixed 44-byte header layout: the RIFF size at offset 4 and the data size at offset
    // 40, in host byte order.
    std::memcpy(&wav.riff_size, bytes.data() + 4, 4);
    std::memcpy(&wav.data_size, bytes.data() + 40, 4);
    // Every 16-bit pair after the header, whatever the data size says; an odd trailing byte is
    // dropped.
    wav.samples.resize((bytes.size() - 44) / 2);
    if (!wav.samples.empty()) std::memcpy(wav.samples.data(), bytes.data() + 44, wav.samples.size() * 2);
    return wav;
}

bool wait_for_header(const std::filesystem::path& path, std::uint32_t bytes, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        std::error_code missing;
        const auto size = std::filesystem::file_size(path, missing);
        // A missing file sets the error code instead of throwing, and the size check keeps
        // read_wav from throwing on a header not yet fully written.
        if (!missing && size >= 44 && read_wav(path).data_size >= bytes) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

void EventRecorder::add(std::string_view event, const std::string& text) {
    std::lock_guard lock(mutex_);
    events_.push_back({std::string(event), text});
    // Waiters wake on every event and recount.
    changed_.notify_all();
}

std::vector<SessionEvent> EventRecorder::events() const {
    std::lock_guard lock(mutex_);
    return events_;
}

bool EventRecorder::wait_for(const std::string& event, std::size_t count, std::chrono::milliseconds limit) const {
    std::unique_lock lock(mutex_);
    // The predicate recounts all events on each wake; a timeout before count is reached returns
    // false.
    return changed_.wait_for(lock, limit, [&] {
        std::size_t seen = 0;
        for (const auto& e : events_) seen += e.event == event;
        return seen >= count;
    });
}

std::size_t EventRecorder::count(const std::string& event) const {
    std::lock_guard lock(mutex_);
    std::size_t seen = 0;
    for (const auto& e : events_) seen += e.event == event;
    return seen;
}

} // namespace dictation_test
