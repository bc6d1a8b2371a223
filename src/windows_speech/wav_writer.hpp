#pragma once
// The recording file: 16 kHz mono 16-bit PCM with a 44-byte header whose size fields are
// rewritten on request, so a file cut off by a crash stays a valid WAV file.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <vector>

#include <platform/result.hpp>

namespace nalvo::windows_speech {

inline constexpr std::size_t kWavHeaderBytes = 44;
inline constexpr std::size_t kWavWriteBuffer = 8'192;
inline constexpr std::uint32_t kWavSampleRate = 16'000;

// x clamped to -1..1, times 32,767, truncated toward zero; not-a-number is 0.
std::int16_t pcm16_sample(float x);
// The 44-byte header for a data chunk of data_bytes.
std::vector<std::uint8_t> wav_header(std::uint32_t data_bytes);

class WavWriter {
public:
    // Creates (or truncates) the file and buffers its header with both sizes 0.
    static platform::Result<std::unique_ptr<WavWriter>> create(const std::filesystem::path& path);
    ~WavWriter();
    WavWriter(const WavWriter&) = delete;
    WavWriter& operator=(const WavWriter&) = delete;

    platform::Status write(std::int16_t sample);
    // Writes out the buffer and rewrites both size fields.
    platform::Status update_header();
    // update_header, then closes the file; the writer takes no samples afterwards.
    platform::Status finalize();
    std::uint64_t samples() const { return samples_; }

private:
    explicit WavWriter(int fd) : fd_(fd) { buffer_.reserve(kWavWriteBuffer); }
    platform::Status flush();
    int fd_;
    std::vector<std::uint8_t> buffer_;
    std::uint64_t samples_ = 0;
    bool failed_ = false;
};

} // namespace nalvo::windows_speech
