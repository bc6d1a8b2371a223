/*
 * Writes 16-bit mono PCM WAV files incrementally. create opens a new file exclusively and buffers
 * a header whose sizes are zero. write appends little-endian samples and flushes whenever the
 * buffer reaches kWavWriteBuffer. update_header flushes and then patches the two size fields in
 * place, so the file on disk stays a readable WAV while recording goes on. finalize patches once
 * more and closes. After any failed write, failed_ is set and every later write or header update
 * refuses.
 */
#include "windows_speech/wav_writer.hpp"

#include <cerrno>
#include <cmath>
#include <cstring>
#include <limits>

#include <fcntl.h>
#include <unistd.h>

namespace nalvo::windows_speech {

namespace {

// Little-endian, as RIFF requires: 0x00007D00 becomes the bytes 00 7D 00 00.
void put_u32(std::uint8_t* at, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) at[i] = static_cast<std::uint8_t>(value >> (8 * i));
}
void put_u16(std::uint8_t* at, std::uint16_t value) {
    at[0] = static_cast<std::uint8_t>(value);
    at[1] = static_cast<std::uint8_t>(value >> 8);
}

// When positioned is set, it writes at offset through pwrite, which leaves the descriptor's file
// position alone, so header patches do not move where appended samples go.
platform::Status write_all(int fd, const std::uint8_t* data, std::size_t size, off_t offset, bool positioned) {
    while (size > 0) {
        const ssize_t written = positioned ? ::pwrite(fd, data, size, offset) : ::write(fd, data, size);
        if (written < 0) {
            if (errno == EINTR) continue;
            return platform::fail(std::strerror(errno));
        }
        data += written;
        size -= static_cast<std::size_t>(written);
        offset += written;
    }
    return platform::ok();
}

// The largest data size the 32-bit RIFF size (36 + data) can state, in whole samples.
constexpr std::uint64_t kMaxDataBytes = (std::numeric_limits<std::uint32_t>::max() - 36u) & ~1ull;

} // namespace

// NaN becomes silence. Other values are clamped to ±1 and then truncated toward zero, so 1.0 gives
// 32767, -1.0 gives -32767 and 0.5 gives 16383; -32768 is never produced.
std::int16_t pcm16_sample(float x) {
    if (std::isnan(x)) return 0;
    const float clamped = std::fmin(1.0f, std::fmax(-1.0f, x));
    return static_cast<std::int16_t>(std::trunc(clamped * 32767.0f));
}

// The RIFF size is 36 + data_bytes, so 32,000 data bytes give 32,036. Format 1 is PCM with one
// channel, the byte rate is the sample rate times 2, and the block align is 2, one 16-bit sample.
std::vector<std::uint8_t> wav_header(std::uint32_t data_bytes) {
    std::vector<std::uint8_t> header(kWavHeaderBytes);
    std::uint8_t* h = header.data();
    std::memcpy(h, "RIFF", 4);
    put_u32(h + 4, 36 + data_bytes);
    std::memcpy(h + 8, "WAVE", 4);
    std::memcpy(h + 12, "fmt ", 4);
    put_u32(h + 16, 16);
    put_u16(h + 20, 1);
    put_u16(h + 22, 1);
    put_u32(h + 24, kWavSampleRate);
    put_u32(h + 28, kWavSampleRate * 2);
    put_u16(h + 32, 2);
    put_u16(h + 34, 16);
    std::memcpy(h + 36, "data", 4);
    put_u32(h + 40, data_bytes);
    return header;
}

// The zero-size header goes into the buffer rather than the file, so the first flush writes it at
// offset 0. O_NOFOLLOW also refuses a symbolic link at the path.
platform::Result<std::unique_ptr<WavWriter>> WavWriter::create(const std::filesystem::path& path) {
    // A recording never replaces a file, whatever was checked when it was asked for.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) return platform::fail(std::strerror(errno));
    auto writer = std::unique_ptr<WavWriter>(new WavWriter(fd));
    const auto header = wav_header(0);
    writer->buffer_.assign(header.begin(), header.end());
    return writer;
}

WavWriter::~WavWriter() {
    if (fd_ >= 0) ::close(fd_);
}

platform::Status WavWriter::flush() {
    if (buffer_.empty()) return platform::ok();
    auto written = write_all(fd_, buffer_.data(), buffer_.size(), 0, false);
    buffer_.clear();
    if (!written) failed_ = true;
    return written;
}

// Each sample adds two bytes, and the limit keeps samples_ * 2 within what update_header can cast
// to 32 bits.
platform::Status WavWriter::write(std::int16_t sample) {
    if (fd_ < 0 || failed_) return platform::fail("the recording file is closed");
    // The header could not state more; the session stops far below this.
    if ((samples_ + 1) * 2 > kMaxDataBytes) return platform::fail("the recording file is full");
    buffer_.push_back(static_cast<std::uint8_t>(static_cast<std::uint16_t>(sample)));
    buffer_.push_back(static_cast<std::uint8_t>(static_cast<std::uint16_t>(sample) >> 8));
    ++samples_;
    if (buffer_.size() >= kWavWriteBuffer) return flush();
    return platform::ok();
}

// The buffer is flushed first so the sizes patched at offsets 4 and 40 match what is on disk.
platform::Status WavWriter::update_header() {
    if (fd_ < 0 || failed_) return platform::fail("the recording file is closed");
    NALVO_TRY(flush());
    const auto data_bytes = static_cast<std::uint32_t>(samples_ * 2);
    std::uint8_t riff[4], data[4];
    put_u32(riff, 36 + data_bytes);
    put_u32(data, data_bytes);
    if (auto done = write_all(fd_, riff, 4, 4, true); !done) {
        failed_ = true;
        return done;
    }
    if (auto done = write_all(fd_, data, 4, 40, true); !done) {
        failed_ = true;
        return done;
    }
    return platform::ok();
}

// The descriptor is closed even when the header update failed. A close error is reported only when
// the update succeeded; otherwise the update's own error is returned.
platform::Status WavWriter::finalize() {
    auto updated = update_header();
    if (fd_ >= 0) {
        const int closed = ::close(fd_);
        fd_ = -1;
        if (updated && closed != 0) return platform::fail(std::strerror(errno));
    }
    return updated;
}

} // namespace nalvo::windows_speech
