/*
 * Runs one stored file through decoding, checks, mono mixing, resampling, segmentation and
 * transcription, and returns the stitched text. transcribe_file_with opens the decoder and pulls
 * packets in a loop; a sink lambda hands each decoded buffer to FileRun::take_buffer, which feeds
 * every released utterance to the transcriber. After the stream ends, finish flushes the resampler
 * and then the segmenter, so the resampler's tail still reaches the segmenter. FileRun reuses its
 * scratch vectors across buffers.
 */
#include "file_pipeline.hpp"

#include <optional>
#include <vector>

#include "audio_decoder.hpp"
#include "codes.hpp"
#include "segmenter.hpp"

namespace speech {

namespace {

// The state of one file's run, from the first decoded buffer to the end of the stream.
class FileRun {
public:
    // Only references are kept, so progress and transcribe must outlive the run; in
    // transcribe_file_with they are its own parameters.
    FileRun(const ProgressReporter& progress, const WindowTranscriber& transcribe)
        : progress_(progress), transcribe_(transcribe) {}

    platform::Status take_buffer(const DecodedBuffer& buffer) {
        // Every buffer is checked, not only the first. For example, 96 kHz stereo passes, while a
        // 4 kHz or 9-channel buffer fails with unsupported_audio.
        if (buffer.sample_rate < kMinInputRate || buffer.sample_rate > kMaxInputRate || buffer.channels < 1 ||
            buffer.channels > kMaxInputChannels || buffer.frames > kMaxBufferFrames)
            return fail(Code::unsupported_audio);
        // The first buffer's rate fixes the single resampler for the whole file, so a later buffer
        // at another rate is refused rather than mixed in.
        if (!resampler_) {
            resampler_.emplace(buffer.sample_rate);
        } else if (resampler_->input_rate != buffer.sample_rate) {
            return fail(Code::changing_sample_rate);
        }

        interleaved_.clear();
        NALVO_TRY(convert_to_interleaved_float(buffer, interleaved_));
        mono_.clear();
        mono_mix_into(interleaved_, buffer.channels, mono_);
        resampled_.clear();
        for (float sample : mono_) push_resampler_sample(*resampler_, sample, resampled_);

        for (float sample : resampled_) {
            // total_ counts resampled samples. The 28,800,001st sample fails the file, which is 30
            // minutes at 16 kHz.
            if (++total_ > kMaxFileSamples) return fail(Code::duration_limit);
            if (auto utterance = push_segmenter_sample(segmenter_, sample)) NALVO_TRY(recognize(*utterance, true));
        }
        return {};
    }

    platform::Result<std::string> finish() {
        // What the flushes release is neither counted nor reported on its own.
        if (resampler_) {
            resampled_.clear();
            flush_resampler(*resampler_, resampled_);
            for (float sample : resampled_) {
                if (auto utterance = push_segmenter_sample(segmenter_, sample)) NALVO_TRY(recognize(*utterance, false));
            }
        }
        if (auto utterance = flush_segmenter(segmenter_)) NALVO_TRY(recognize(*utterance, false));
        report();
        return std::move(transcript_);
    }

private:
    platform::Status recognize(const Utterance& utterance, bool report_progress) {
        const std::string text = NALVO_TRY(transcribe_(utterance.samples));
        stitch_transcript(transcript_, text, utterance.continuation);
        if (report_progress) report();
        return {};
    }

    void report() const {
        // For example, 480,000 counted samples report 30.0 seconds.
        if (progress_) progress_(static_cast<double>(total_) / 16'000.0);
    }

    const ProgressReporter& progress_;
    const WindowTranscriber& transcribe_;
    std::optional<AveragingResampler> resampler_;
    UtteranceSegmenter segmenter_;
    std::vector<float> interleaved_;
    std::vector<float> mono_;
    std::vector<float> resampled_;
    std::string transcript_;
    std::uint64_t total_ = 0;
};

} // namespace

platform::Result<std::string> transcribe_file_with(const std::filesystem::path& path, const std::atomic<bool>& cancel,
                                                   const ProgressReporter& progress,
                                                   const WindowTranscriber& transcribe) {
    const auto decoder = NALVO_TRY(AudioFileDecoder::open(path));
    // Cancellation is checked once before any packet is read, and again after each packet below.
    if (cancel.load()) return fail(Code::cancelled);

    FileRun run(progress, transcribe);
    const AudioFileDecoder::Sink sink = [&run](const DecodedBuffer& buffer) { return run.take_buffer(buffer); };
    for (;;) {
        // A decode error, or an error that take_buffer returned through the sink, ends the file
        // with that code.
        const bool more = NALVO_TRY(decoder->decode_next_packet(sink));
        if (!more) break;
        if (cancel.load()) return fail(Code::cancelled);
    }
    return run.finish();
}

} // namespace speech
