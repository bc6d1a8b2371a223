/*
 * Decodes an audio file with FFmpeg into buffers of samples, reading the file only through its own
 * descriptor. open checks that the path is a regular file and feeds FFmpeg through read_file and
 * seek_file. It limits demuxers, decoders and protocols to allow lists, refuses nested opens and
 * caps any single allocation, then picks the best audio stream and opens its decoder. Callers then
 * call decode_next_packet until it returns false; each call demuxes one packet and hands each
 * frame it yields to the sink as a DecodedBuffer. convert_to_interleaved_float turns such a buffer
 * into interleaved floats. A file cut off in its last frame ends the stream and keeps what was
 * decoded before.
 */
#include "audio_decoder.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <mutex>
#include <string>
#include <string_view>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <unicode/utf8.h>

#include "codes.hpp"
#include "file_pipeline.hpp"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/log.h>
#include <libavutil/mem.h>
}

namespace speech {

namespace {

constexpr int kReadBufferBytes = 65'536;

// Demuxer names as FFmpeg lists them; "mov" covers MP4 and M4A, "matroska" covers WebM.
constexpr const char* kDemuxerAllowList = "wav,aiff,mov,matroska,ogg,caf,flac,mp3,aac";

// Decoder names; Opus and everything else not listed is refused.
constexpr std::array<std::string_view, 34> kDecoderAllowList = {
    "pcm_s8",        "pcm_u8",       "pcm_s16le", "pcm_s16be", "pcm_u16le", "pcm_u16be", "pcm_s24le",
    "pcm_s24be",     "pcm_u24le",    "pcm_u24be", "pcm_s32le", "pcm_s32be", "pcm_u32le", "pcm_u32be",
    "pcm_f32le",     "pcm_f32be",    "pcm_f64le", "pcm_f64be", "pcm_alaw",  "pcm_mulaw", "adpcm_ms",
    "adpcm_ima_wav", "adpcm_ima_qt", "flac",      "mp1",       "mp1float",  "mp2",       "mp2float",
    "mp3",           "mp3float",     "aac",       "aac_fixed", "alac",      "vorbis"};

// FFmpeg's codec_whitelist takes the same names as one comma-separated string.
std::string decoder_allow_list_text() {
    std::string text;
    for (std::string_view name : kDecoderAllowList) {
        if (!text.empty()) text.push_back(',');
        text.append(name);
    }
    return text;
}

// The chosen decoder is checked against the list as well, so a decoder outside it fails open with
// unsupported_codec.
bool is_allowed_decoder(const char* name) {
    return name != nullptr && std::find(kDecoderAllowList.begin(), kDecoderAllowList.end(), std::string_view(name)) !=
                                  kDecoderAllowList.end();
}

// The largest buffer a file may need: a decoded buffer at the frame and channel limits, as
// doubles. Demuxers take some buffers at the size a header claims (a WAV "LIST" chunk of a
// 243-byte file asked for 1.3 GB, zeroed); beyond this bound such an allocation fails instead.
constexpr std::size_t kMaxAllocation = kMaxBufferFrames * kMaxInputChannels * sizeof(double) + (1 << 20);

void discard_log(void*, int, const char*, va_list) {}

// These FFmpeg settings apply to the whole process, so they are made once for every decoder.
// Logging is silenced both by level and by a callback that drops each message, and no single
// allocation may exceed kMaxAllocation.
void setup_ffmpeg_once() {
    static std::once_flag once;
    std::call_once(once, [] {
        av_log_set_level(AV_LOG_QUIET);
        av_log_set_callback(discard_log);
        av_max_alloc(kMaxAllocation);
    });
}

// Nested opens (references to other files, playlists) are refused: only the given file is read.
int refuse_nested_open(AVFormatContext*, AVIOContext**, const char*, int, AVDictionary**) { return AVERROR(EPERM); }

// U8_NEXT sets a negative code point for an ill-formed sequence, so one bad byte rejects the whole
// text.
bool is_valid_utf8(std::string_view text) {
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
    const auto length = static_cast<std::int32_t>(text.size());
    std::int32_t offset = 0;
    while (offset < length) {
        UChar32 code_point = 0;
        U8_NEXT(bytes, offset, length, code_point);
        if (code_point < 0) return false;
    }
    return true;
}

// The probe sees only a made-up name whose extension is the hint, never the real path.
std::string probe_name(const std::filesystem::path& path) {
    // '/a/song.flac' probes as 'input.flac'; a missing extension, a bare '.', or an extension that
    // is not valid UTF-8 probes as 'input'.
    std::string extension = path.extension().string();
    if (extension.size() > 1 && is_valid_utf8(extension)) return "input" + extension;
    return "input";
}

struct FileReader {
    int fd = -1;
    std::int64_t size = 0;
};

// Reads are retried on EINTR; end of file becomes AVERROR_EOF, and any other error is returned to
// FFmpeg as a negative errno code.
int read_file(void* opaque, std::uint8_t* buffer, int size) {
    auto* reader = static_cast<FileReader*>(opaque);
    for (;;) {
        const ssize_t got = ::read(reader->fd, buffer, static_cast<std::size_t>(size));
        if (got > 0) return static_cast<int>(got);
        if (got == 0) return AVERROR_EOF;
        if (errno != EINTR) return AVERROR(errno);
    }
}

// AVSEEK_SIZE is answered with the size taken at open, without moving. The force flag is dropped
// so that lseek sees a plain SEEK_SET, SEEK_CUR or SEEK_END.
std::int64_t seek_file(void* opaque, std::int64_t offset, int whence) {
    auto* reader = static_cast<FileReader*>(opaque);
    whence &= ~AVSEEK_FORCE;
    if (whence == AVSEEK_SIZE) return reader->size;
    const off_t position = ::lseek(reader->fd, static_cast<off_t>(offset), whence);
    return position < 0 ? AVERROR(errno) : static_cast<std::int64_t>(position);
}

struct IoContextDeleter {
    // The context's current buffer is freed, not the one handed to avio_alloc_context, since
    // FFmpeg may have replaced it; the buffer goes before the context.
    void operator()(AVIOContext* io) const {
        if (io == nullptr) return;
        av_freep(&io->buffer);
        avio_context_free(&io);
    }
};
struct FormatContextDeleter {
    void operator()(AVFormatContext* format) const { avformat_close_input(&format); }
};
struct CodecContextDeleter {
    void operator()(AVCodecContext* codec) const { avcodec_free_context(&codec); }
};
struct PacketDeleter {
    void operator()(AVPacket* packet) const { av_packet_free(&packet); }
};
struct FrameDeleter {
    void operator()(AVFrame* frame) const { av_frame_free(&frame); }
};

template <class Sample, class Scale>
void append_converted(const AVFrame& frame, bool planar, std::uint32_t channels, Scale scale, std::vector<float>& out) {
    const auto frames = static_cast<std::size_t>(frame.nb_samples);
    const std::size_t begin = out.size();
    out.resize(begin + frames * channels);
    float* dest = out.data() + begin;
    if (!planar) {
        const auto* source = reinterpret_cast<const Sample*>(frame.extended_data[0]);
        for (std::size_t i = 0; i < frames * channels; ++i) dest[i] = scale(source[i]);
        return;
    }
    for (std::uint32_t channel = 0; channel < channels; ++channel) {
        const auto* source = reinterpret_cast<const Sample*>(frame.extended_data[channel]);
        for (std::size_t i = 0; i < frames; ++i) dest[i * channels + channel] = scale(source[i]);
    }
}

} // namespace

platform::Status convert_to_interleaved_float(const DecodedBuffer& buffer, std::vector<float>& out) {
    const AVFrame& frame = *buffer.frame;
    const auto format = static_cast<AVSampleFormat>(frame.format);
    const bool planar = av_sample_fmt_is_planar(format) != 0;
    const std::uint32_t channels = buffer.channels;
    // Planar formats map to their packed counterpart so that one case serves both layouts, while
    // planar keeps the original layout. Integers are scaled to about -1..1: U8 0 gives -1.0 and
    // 255 gives 0.9921875, and S16 -32768 gives -1.0.
    switch (av_get_packed_sample_fmt(format)) {
    case AV_SAMPLE_FMT_U8:
        append_converted<std::uint8_t>(
            frame, planar, channels, [](std::uint8_t x) { return (static_cast<float>(x) - 128.0f) * (1.0f / 128.0f); },
            out);
        return {};
    case AV_SAMPLE_FMT_S16:
        append_converted<std::int16_t>(
            frame, planar, channels, [](std::int16_t x) { return static_cast<float>(x) * (1.0f / 32768.0f); }, out);
        return {};
    case AV_SAMPLE_FMT_S32:
        append_converted<std::int32_t>(
            frame, planar, channels, [](std::int32_t x) { return static_cast<float>(x) * (1.0f / 2147483648.0f); },
            out);
        return {};
    case AV_SAMPLE_FMT_S64:
        append_converted<std::int64_t>(
            frame, planar, channels,
            [](std::int64_t x) { return static_cast<float>(static_cast<double>(x) * (1.0 / 9223372036854775808.0)); },
            out);
        return {};
    case AV_SAMPLE_FMT_FLT:
        append_converted<float>(
            frame, planar, channels, [](float x) { return x; }, out);
        return {};
    case AV_SAMPLE_FMT_DBL:
        append_converted<double>(
            frame, planar, channels, [](double x) { return static_cast<float>(x); }, out);
        return {};
    default: return fail(Code::decode_failed);
    }
}

struct AudioFileDecoder::State {
    FileReader reader;
    std::unique_ptr<AVIOContext, IoContextDeleter> io;
    std::unique_ptr<AVFormatContext, FormatContextDeleter> format;
    std::unique_ptr<AVCodecContext, CodecContextDeleter> codec;
    std::unique_ptr<AVPacket, PacketDeleter> packet;
    std::unique_ptr<AVFrame, FrameDeleter> frame;
    int stream_index = -1;
    bool ended = false;
    int decode_error = 0;  // the decoder's code behind the latest "decode_failed"

    // The demuxer has taken every byte of the file (or met its end).
    bool input_consumed() const {
        AVIOContext* io = format->pb;
        // A position at or past the size taken at open counts as consumed even before the end flag
        // is set.
        return avio_feof(io) || avio_tell(io) >= reader.size;
    }

    // FileReader has no destructor, so the descriptor is closed here, only after everything that
    // reads through it is gone.
    ~State() {
        // The format context refers to the I/O context, which refers to the descriptor.
        codec.reset();
        format.reset();
        io.reset();
        if (reader.fd >= 0) ::close(reader.fd);
    }
};

AudioFileDecoder::AudioFileDecoder(std::unique_ptr<State> state) : state_(std::move(state)) {}
AudioFileDecoder::~AudioFileDecoder() = default;

platform::Result<std::unique_ptr<AudioFileDecoder>> AudioFileDecoder::open(const std::filesystem::path& path) {
    setup_ffmpeg_once();
    auto state = std::make_unique<State>();

    // Every early return below drops state, whose destructor closes the descriptor and frees
    // whatever was set up so far.
    state->reader.fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (state->reader.fd < 0) return fail(Code::invalid_audio);
    struct stat info {};
    // Only regular files: a pipe or device could block the reader forever.
    if (::fstat(state->reader.fd, &info) != 0 || !S_ISREG(info.st_mode)) return fail(Code::invalid_audio);
    state->reader.size = static_cast<std::int64_t>(info.st_size);

    // Until avio_alloc_context takes the buffer it has no owner, hence the explicit av_free when
    // that call fails.
    auto* buffer = static_cast<std::uint8_t*>(av_malloc(kReadBufferBytes));
    if (buffer == nullptr) return fail(Code::unsupported_format);
    state->io.reset(avio_alloc_context(buffer, kReadBufferBytes, 0, &state->reader, read_file, nullptr, seek_file));
    if (!state->io) {
        av_free(buffer);
        return fail(Code::unsupported_format);
    }

    // The format context is owned by hand until avformat_open_input succeeds; only then does
    // state->format take it.
    AVFormatContext* format = avformat_alloc_context();
    if (format == nullptr) return fail(Code::unsupported_format);
    format->pb = state->io.get();
    format->flags |= AVFMT_FLAG_CUSTOM_IO;
    format->io_open = refuse_nested_open;
    format->format_whitelist = av_strdup(kDemuxerAllowList);
    format->codec_whitelist = av_strdup(decoder_allow_list_text().c_str());
    // No protocol is allowed, since all reading goes through the custom I/O context.
    format->protocol_whitelist = av_strdup("none");
    if (format->format_whitelist == nullptr || format->codec_whitelist == nullptr ||
        format->protocol_whitelist == nullptr) {
        avformat_free_context(format);
        return fail(Code::unsupported_format);
    }
    const std::string name = probe_name(path);
    // On failure avformat_open_input frees the context itself.
    if (avformat_open_input(&format, name.c_str(), nullptr, nullptr) < 0) return fail(Code::unsupported_format);
    state->format.reset(format);
    // Raw streams (FLAC, MPEG audio, ADTS) state their rate and channels only in their frames.
    if (avformat_find_stream_info(format, nullptr) < 0) return fail(Code::unsupported_format);

    // Only this stream is decoded; decode_next_packet drops the packets of every other stream.
    const int stream_index = av_find_best_stream(format, AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0);
    if (stream_index < 0) return fail(Code::unsupported_format);
    state->stream_index = stream_index;
    const AVCodecParameters* parameters = format->streams[stream_index]->codecpar;

    const AVCodec* decoder = avcodec_find_decoder(parameters->codec_id);
    if (decoder == nullptr || !is_allowed_decoder(decoder->name)) return fail(Code::unsupported_codec);
    state->codec.reset(avcodec_alloc_context3(decoder));
    if (!state->codec || avcodec_parameters_to_context(state->codec.get(), parameters) < 0 ||
        avcodec_open2(state->codec.get(), decoder, nullptr) < 0)
        return fail(Code::unsupported_codec);

    state->packet.reset(av_packet_alloc());
    state->frame.reset(av_frame_alloc());
    if (!state->packet || !state->frame) return fail(Code::unsupported_codec);
    return std::unique_ptr<AudioFileDecoder>(new AudioFileDecoder(std::move(state)));
}

// Drains every frame the decoder has ready; EAGAIN and EOF both mean none is left and count as
// success. Each frame is unreferenced right after the sink sees it, so the sink must copy what it
// needs, and a sink failure stops the draining.
platform::Status AudioFileDecoder::receive_buffers(const Sink& sink) {
    AVFrame* frame = state_->frame.get();
    for (;;) {
        const int received = avcodec_receive_frame(state_->codec.get(), frame);
        if (received == AVERROR(EAGAIN) || received == AVERROR_EOF) return {};
        if (received < 0) {
            state_->decode_error = received;
            return fail(Code::decode_failed);
        }
        // Negative rate, channel or sample counts from FFmpeg are clamped to 0 before the unsigned
        // conversion.
        const DecodedBuffer buffer{static_cast<std::uint32_t>(std::max(frame->sample_rate, 0)),
                                   static_cast<std::uint32_t>(std::max(frame->ch_layout.nb_channels, 0)),
                                   static_cast<std::uint64_t>(std::max(frame->nb_samples, 0)), frame};
        platform::Status handled = sink(buffer);
        av_frame_unref(frame);
        if (!handled) return handled;
    }
}

// Returns true while more packets may follow and false once the stream has ended; after that,
// every call returns false at once without reading.
platform::Result<bool> AudioFileDecoder::decode_next_packet(const Sink& sink) {
    if (state_->ended) return false;
    AVPacket* packet = state_->packet.get();
    const int read = av_read_frame(state_->format.get(), packet);
    if (read < 0) {
        // The end of the file, also when a demuxer meets it in the middle of a packet, ends the
        // stream; anything else is a damaged or unreadable file.
        // avio marks a read error as the end too, so its error code tells the two apart.
        AVIOContext* io = state_->format->pb;
        const bool at_end = read == AVERROR_EOF || (avio_feof(io) && (io->error == 0 || io->error == AVERROR_EOF));
        if (!at_end) return fail(Code::decode_failed);
        return end_stream(sink, false);
    }
    // A packet of another stream is dropped and still counts as progress.
    if (packet->stream_index != state_->stream_index) {
        av_packet_unref(packet);
        return true;
    }
    const int sent = avcodec_send_packet(state_->codec.get(), packet);
    // The packet is released right after sending, whether or not the decoder accepted it.
    av_packet_unref(packet);
    return after_decode(sent, sink);
}

platform::Result<bool> AudioFileDecoder::after_decode(int sent, const Sink& sink) {
    // decode_error is reset to 0 on a successful send, so the later check sees only a code from
    // this packet's send or from its frames.
    state_->decode_error = sent < 0 ? sent : 0;
    platform::Status decoded = sent < 0 ? fail(Code::decode_failed) : receive_buffers(sink);
    if (decoded) return true;
    // Damaged data in the last packet of a file that ends in the middle of a frame is the cut
    // itself: what came before it is kept. The same error earlier in the file is damage.
    if (decoded.error() == code_text(Code::decode_failed) && state_->decode_error == AVERROR_INVALIDDATA &&
        state_->input_consumed())
        return end_stream(sink, true);
    // Sink failures and other decode errors are passed on with their own text.
    return platform::fail(decoded.error());
}

platform::Result<bool> AudioFileDecoder::end_stream(const Sink& sink, bool tolerate_invalid) {
    // ended is set first, so even a failed flush leaves the decoder ended and later calls return
    // false.
    state_->ended = true;
    const int flushed = avcodec_send_packet(state_->codec.get(), nullptr);
    // The null packet asks the decoder for the frames it still holds. With tolerate_invalid,
    // invalid data reported by this flush or by the drain is also accepted as the cut end of the
    // file.
    if (flushed < 0 && !(tolerate_invalid && flushed == AVERROR_INVALIDDATA)) return fail(Code::decode_failed);
    auto rest = receive_buffers(sink);
    if (!rest && !(tolerate_invalid && rest.error() == code_text(Code::decode_failed) &&
                   state_->decode_error == AVERROR_INVALIDDATA))
        return platform::fail(rest.error());
    return false;
}

} // namespace speech
