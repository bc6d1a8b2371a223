#pragma once
// Reading one audio file through FFmpeg: only the given file is opened (our own I/O, no
// protocols), only allow-listed containers and codecs are used, and decoded buffers come out
// as interleaved 32-bit float. FFmpeg's own resampler is never used.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <vector>

#include <platform/result.hpp>

struct AVFrame;

namespace speech {

// One decoded buffer; valid only inside the sink call that receives it.
struct DecodedBuffer {
    std::uint32_t sample_rate = 0;
    std::uint32_t channels = 0; // number of channel positions
    std::uint64_t frames = 0;   // capacity in frames
    const AVFrame* frame = nullptr;
};

// Appends the buffer as interleaved float, full scale -1.0 to 1.0.
platform::Status convert_to_interleaved_float(const DecodedBuffer& buffer, std::vector<float>& out);

class AudioFileDecoder {
public:
    // Fails with "invalid_audio", "unsupported_format" or "unsupported_codec".
    static platform::Result<std::unique_ptr<AudioFileDecoder>> open(const std::filesystem::path& path);
    ~AudioFileDecoder();
    AudioFileDecoder(const AudioFileDecoder&) = delete;
    AudioFileDecoder& operator=(const AudioFileDecoder&) = delete;

    using Sink = std::function<platform::Status(const DecodedBuffer&)>;
    // Reads and decodes the next packet, handing every decoded buffer to sink. Answers true while
    // the stream goes on; false once the end was reached and the decoder drained. Read and decode
    // errors are "decode_failed"; a sink error is passed through.
    platform::Result<bool> decode_next_packet(const Sink& sink);

private:
    struct State;
    explicit AudioFileDecoder(std::unique_ptr<State> state);
    platform::Status receive_buffers(const Sink& sink);
    // The decoder's answer to a packet; a frame cut short by the end of the file ends the stream.
    platform::Result<bool> after_decode(int sent, const Sink& sink);
    platform::Result<bool> end_stream(const Sink& sink, bool tolerate_invalid);
    std::unique_ptr<State> state_;
};

} // namespace speech
