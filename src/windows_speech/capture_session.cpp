/*
 * Runs one microphone session that records to a WAV file and transcribes while recording.
 * Session::run opens the device, a capture queue fed by device callbacks that never wait, the
 * recording file and a recognizer thread. record_loop then takes buffers, mixes them to mono,
 * resamples them to 16 kHz, writes them and feeds the segmenter; finished utterances and periodic
 * snapshots reach the recognizer through a second bounded queue. stop_and_answer releases the
 * stream, drains what is left, finishes the file, sends the last utterance, closes the window
 * queue and joins the recognizer. capture_session_result then ranks the collected flags into one
 * answer.
 */
#include "windows_speech/capture_session.hpp"

#include <chrono>
#include <exception>
#include <thread>
#include <type_traits>

#include <speech_runtime/audio.hpp>
#include <speech_runtime/codes.hpp>
#include <speech_runtime/segmenter.hpp>

#include "windows_speech/speech_module.hpp"
#include "windows_speech/wav_writer.hpp"

namespace nalvo::windows_speech {

using speech::Code;

namespace {

using speech::Outcome;
using CaptureQueue = BoundedQueue<std::vector<float>>;

// Bounds each wait in record_loop, so a stop or cancel flag is seen within about this long even
// when no buffer arrives.
constexpr auto kCaptureWait = std::chrono::milliseconds(100);

// The device's buffer as float samples: x / 32768 for signed, (x - 32768) / 32768 for unsigned.
std::vector<float> capture_buffer_of(const platform::CaptureData& data) {
    return std::visit(
        [](const auto& span) {
            using T = typename std::decay_t<decltype(span)>::value_type;
            std::vector<float> out(span.size());
            for (std::size_t i = 0; i < span.size(); ++i) {
                if constexpr (std::is_same_v<T, std::int16_t>) {
                    out[i] = static_cast<float>(span[i]) / 32768.0f;
                } else if constexpr (std::is_same_v<T, std::uint16_t>) {
                    // Unsigned 16-bit audio has its zero at 32768: 0 maps to -1.0, 32768 to 0.0
                    // and 65535 to about 0.99997.
                    out[i] = (static_cast<float>(span[i]) - 32768.0f) / 32768.0f;
                } else {
                    // Any other span type is copied without scaling.
                    out[i] = span[i];
                }
            }
            return out;
        },
        data);
}

std::size_t samples_in(const platform::CaptureData& data) {
    // Counts samples without converting them, so an oversized buffer is refused before any copy is
    // made.
    return std::visit([](const auto& span) { return span.size(); }, data);
}

// Everything the session loop and its stopping share.
class Session {
public:
    explicit Session(const CaptureSessionRequest& request) : request_(request) {}

    Outcome<std::string> run();

private:
    bool cancelled() const { return request_.cancel->load(); }
    void hand_off(speech::Utterance utterance);
    // One capture buffer: mixed to mono, resampled to 16 kHz, then written to the recording and
    // fed to the utterance segmenter; false when the recording file cannot be written.
    bool process_buffer(const std::vector<float>& buffer);
    bool process_16k(const std::vector<float>& samples);
    void maybe_snapshot();
    void record_loop();
    Outcome<std::string> stop_and_answer(std::unique_ptr<platform::CaptureStream> stream);

    const CaptureSessionRequest& request_;
    unsigned channels_ = 1;
    std::optional<speech::AveragingResampler> resampler_;
    speech::UtteranceSegmenter segmenter_;
    std::unique_ptr<WavWriter> wav_;
    std::optional<CaptureQueue::Receiver> captured_;
    // Held through a shared pointer so the device callbacks can keep their own copy; they set it
    // on an oversized buffer, a refused put or a stream error.
    std::shared_ptr<std::atomic<bool>> capture_overload_ = std::make_shared<std::atomic<bool>>(false);
    std::optional<WindowQueue::Sender> windows_;
    // Windows sent but not yet transcribed: each send adds 1, a refused put takes it back, and the
    // recognizer subtracts 1 per transcribed window.
    std::atomic<std::uint64_t> in_flight_{0};
    // Once set, no further utterance or snapshot is sent, and the final flush is skipped;
    // recording goes on.
    bool recognition_overload_ = false;
    std::optional<std::string> session_error_;
    // Counts 16 kHz samples written to the file; last_snapshot_ and last_header_ hold its value at
    // the last snapshot and header rewrite.
    std::uint64_t total_ = 0;
    std::uint64_t last_snapshot_ = 0;
    std::uint64_t last_header_ = 0;
    // Cleared rather than rebuilt for each buffer, so their storage is reused.
    std::vector<float> mono_;
    std::vector<float> resampled_;
    std::thread recognizer_;
    // Starts as an empty transcript; the recognizer thread overwrites it, and it is read only
    // after the join.
    Outcome<std::string> recognizer_result_ = std::string();
    bool recognizer_crashed_ = false;
};

void Session::hand_off(speech::Utterance utterance) {
    // After the first refused put, later utterances are dropped without trying, so the sink hears
    // overload only once.
    if (recognition_overload_) return;
    // Counted before the put, because the recognizer may take the window and subtract 1 before
    // try_put even returns.
    in_flight_.fetch_add(1);
    // Never waits, because the loop must keep taking capture buffers; a full queue is treated as
    // overload.
    const auto put = windows_->try_put(RecognizerWindow{true, std::move(utterance.samples), utterance.continuation});
    if (put != PutResult::sent) {
        in_flight_.fetch_sub(1);
        request_.sink("overload", std::string());
        recognition_overload_ = true;
    }
}

bool Session::process_16k(const std::vector<float>& samples) {
    for (const float x : samples) {
        // The file stops at the limit, so a recording that reaches it can still be transcribed.
        if (total_ >= kMaxRecordingSamples) return true;
        // A failed write ends the buffer at once, so total_ counts only samples actually written.
        if (!wav_->write(pcm16_sample(x))) return false;
        if (auto utterance = speech::push_segmenter_sample(segmenter_, x)) hand_off(std::move(*utterance));
        ++total_;
    }
    return true;
}

bool Session::process_buffer(const std::vector<float>& buffer) {
    mono_.clear();
    speech::mono_mix_into(buffer, channels_, mono_);
    resampled_.clear();
    for (const float sample : mono_) speech::push_resampler_sample(*resampler_, sample, resampled_);
    return process_16k(resampled_);
}

void Session::maybe_snapshot() {
    // A snapshot is sent at most once per kSnapshotEverySamples, and only while no window is
    // pending, so partial windows never queue behind each other.
    if (recognition_overload_ || total_ - last_snapshot_ < kSnapshotEverySamples || in_flight_.load() != 0) return;
    // Advances even when the segmenter has nothing to snapshot, so it is not asked again until the
    // next interval.
    last_snapshot_ = total_;
    auto snapshot = speech::snapshot_utterance(segmenter_);
    if (!snapshot) return;
    in_flight_.fetch_add(1);
    // A snapshot is a non-final window: its text shows as a partial but is never committed, and a
    // refused put here does not count as overload.
    if (windows_->try_put(RecognizerWindow{false, std::move(snapshot->samples), snapshot->continuation}) !=
        PutResult::sent)
        in_flight_.fetch_sub(1);
}

void Session::record_loop() {
    if (cancelled()) return;
    std::vector<float> buffer;
    for (;;) {
        // Checked before every wait, so a stop, or an overload flagged by a callback, ends the
        // loop within one kCaptureWait.
        if (request_.stop->load() || capture_overload_->load()) return;
        const auto taken = captured_->take(buffer, kCaptureWait);
        // closed means the callbacks' sender has gone and no more audio can come; it is reported
        // as a capture overload.
        if (taken == TakeStatus::closed) {
            capture_overload_->store(true);
            return;
        }
        if (taken == TakeStatus::item) {
            if (!process_buffer(buffer)) {
                session_error_ = code_text(Code::recording_storage_failed);
                return;
            }
            maybe_snapshot();
            // Stops at the duration limit; capture_session_result reports that case from total_.
            if (capture_overload_->load() || total_ >= kMaxRecordingSamples) return;
        }
        // Also runs after timed-out waits, so the header is brought up to date every
        // kHeaderEverySamples samples and not only by finalize.
        if (total_ - last_header_ >= kHeaderEverySamples) {
            if (!wav_->update_header()) {
                session_error_ = code_text(Code::recording_storage_failed);
                return;
            }
            last_header_ = total_;
        }
        if (cancelled()) return;
    }
}

Outcome<std::string> Session::stop_and_answer(std::unique_ptr<platform::CaptureStream> stream) {
    // No callback comes after this; the capture side of the queue goes with the callbacks.
    stream->release();
    stream.reset();
    // What the device delivered before it stopped, then the resampler's remainder.
    bool drain_failed = false;
    std::vector<float> buffer;
    // try_take rather than take: after the release nothing more can arrive, so waiting would only
    // add delay.
    while (captured_->try_take(buffer) == TakeStatus::item) {
        if (!process_buffer(buffer)) {
            drain_failed = true;
            break;
        }
    }
    if (!drain_failed) {
        resampled_.clear();
        // The resampler may still hold input that has not produced output yet; flushing writes
        // those last samples as well.
        speech::flush_resampler(*resampler_, resampled_);
        drain_failed = !process_16k(resampled_);
    }
    // The recording file is finished here, so it is whole however the last recognition ends.
    const bool finalize_failed = !wav_->finalize();
    // Only a clean stop sends the unfinished utterance, and waits for room to do so.
    if (!drain_failed && !session_error_ && !recognition_overload_ && !cancelled()) {
        if (auto utterance = speech::flush_segmenter(segmenter_)) {
            in_flight_.fetch_add(1);
            // put_wait may block until the recognizer frees room; closed, once the recognizer's
            // receiver has gone, marks recognition overload.
            if (windows_->put_wait(RecognizerWindow{true, std::move(utterance->samples), utterance->continuation}) !=
                PutResult::sent) {
                in_flight_.fetch_sub(1);
                recognition_overload_ = true;
            }
        }
    }
    // Closing the queue lets the recognizer finish what it holds and end.
    windows_->close();
    // Joining before reading recognizer_result_ and recognizer_crashed_ makes the thread's writes
    // visible here.
    if (recognizer_.joinable()) recognizer_.join();

    CaptureSessionEnd end;
    end.recognizer_crashed = recognizer_crashed_;
    end.session_error = session_error_;
    end.drain_failed = drain_failed;
    end.finalize_failed = finalize_failed;
    end.recognizer = recognizer_result_;
    end.cancelled = cancelled();
    end.capture_overload = capture_overload_->load();
    end.recognition_overload = recognition_overload_;
    end.total_samples = total_;
    return capture_session_result(end);
}

Outcome<std::string> Session::run() {
    // Opening: device, format, capture queue, stream, recording file and recognizer; the first
    // failure decides the answer, and the stream is released on the way out.
    auto device = request_.capture ? request_.capture->default_input_device() : nullptr;
    // Every early return up to the thread start comes before a recognizer exists, so there is
    // nothing to join.
    if (!device) return fail(Code::no_microphone);
    const auto format = device->default_format();
    if (!format) return fail(Code::microphone_unavailable);
    if (!is_supported_capture_shape(*format)) return fail(Code::unsupported_microphone_format);
    auto [capture_sender, capture_receiver] = CaptureQueue::make(kCaptureQueueBuffers);
    captured_.emplace(std::move(capture_receiver));
    // capture_buffer_of has no conversion for this sample type.
    if (format->sample_type == platform::SampleType::other) return fail(Code::unsupported_microphone_format);

    // The callbacks never block: one conversion copy and a put that does not wait.
    auto sender = std::make_shared<CaptureQueue::Sender>(std::move(capture_sender));
    auto overload = capture_overload_;
    // Captures copies of the shared sender and overload flag rather than this, so the callbacks do
    // not refer to the session.
    auto on_data = [sender, overload](const platform::CaptureData& data) {
        if (samples_in(data) > kMaxDeviceBufferSamples) {
            overload->store(true);
            return;
        }
        // A refused buffer is lost from the recording, so it always raises the overload flag.
        if (sender->try_put(capture_buffer_of(data)) != PutResult::sent) overload->store(true);
    };
    auto on_error = [overload](const std::string&) { overload->store(true); };
    auto built = device->build_input_stream(*format, std::move(on_data), std::move(on_error));
    // From here only the callbacks hold the sender, so the receiver sees the queue closed once the
    // stream drops them.
    sender.reset();
    if (!built) return fail(Code::microphone_unavailable);
    std::unique_ptr<platform::CaptureStream> stream = std::move(*built);

    auto wav = WavWriter::create(request_.wav_path);
    if (!wav) {
        // The stream was built but not started; it is released before returning.
        stream->release();
        return fail(Code::recording_storage_failed);
    }
    wav_ = std::move(*wav);
    channels_ = format->channels;
    // Takes the device rate as its input rate; process_buffer relies on it to produce 16 kHz
    // samples.
    resampler_.emplace(format->sample_rate);

    auto [window_sender, window_receiver] = WindowQueue::make(kWindowQueueWindows);
    windows_.emplace(std::move(window_sender));
    try {
        // The thread owns the window receiver; when the thread ends, the receiver closes, so a
        // put_wait in stop_and_answer returns closed rather than waiting.
        recognizer_ = std::thread([this, receiver = std::move(window_receiver), locale = request_.locale]() mutable {
            try {
                // Any exception only sets recognizer_crashed_, which capture_session_result ranks
                // above every other outcome.
                recognizer_result_ = run_partial_recognizer(receiver, locale, *request_.engine, *request_.cancel,
                                                            in_flight_, request_.sink, request_.tuning);
            } catch (...) {
                recognizer_crashed_ = true;
            }
        });
    } catch (const std::exception&) {
        // Without a recognizer nothing could be transcribed; keep what the file has.
        stream->release();
        (void)wav_->finalize();
        // Reached only when the thread could not be created.
        return fail(Code::inference_failed);
    }

    if (!stream->start()) {
        // The error is recorded, and stop_and_answer still runs to finish the file and join the
        // recognizer.
        session_error_ = code_text(Code::permission_denied);
    } else {
        request_.sink("ready", std::string());
        record_loop();
    }
    return stop_and_answer(std::move(stream));
}

} // namespace

bool is_supported_capture_shape(const platform::CaptureFormat& format) {
    return format.channels >= 1 && format.channels <= kMaxCaptureChannels && format.sample_rate >= kMinCaptureRate &&
           format.sample_rate <= kMaxCaptureRate;
}

Outcome<std::string> capture_session_result(const CaptureSessionEnd& end) {
    // The checks run in order of precedence, so one answer wins over the others: a session that
    // both overloaded capture and reached the duration limit reports capture overload.
    if (end.recognizer_crashed) return fail(Code::inference_failed);
    if (end.session_error) return std::unexpected(*end.session_error);
    if (end.drain_failed || end.finalize_failed) return fail(Code::recording_storage_failed);
    if (!end.recognizer) return std::unexpected(end.recognizer.error());
    if (end.cancelled) return fail(Code::cancelled);
    if (end.capture_overload) return fail(Code::capture_overload_recording_retained);
    if (end.recognition_overload) return fail(Code::recognition_overload_recording_retained);
    if (end.total_samples >= kMaxRecordingSamples) return fail(Code::duration_limit_recording_retained);
    return end.recognizer;
}

Outcome<std::string> run_partial_recognizer(WindowQueue::Receiver& windows, std::string_view locale,
                                            speech::SpeechEngine& engine, const std::atomic<bool>& cancel,
                                            std::atomic<std::uint64_t>& in_flight, const SessionEventSink& sink,
                                            const speech::TranscribeTuning& tuning) {
    std::string committed;
    RecognizerWindow window;
    for (;;) {
        // With no limit the take waits for a window; closed means the session closed its sender
        // and the queue is empty, so the committed text is the answer.
        if (windows.take(window, std::nullopt) != TakeStatus::item) return committed;
        if (cancel.load()) return fail(Code::cancelled);
        Outcome<std::string> text;
        {
            // The engine lock is held only for the transcription; a lock that cannot be taken
            // answers busy.
            auto slot = engine.lock();
            if (!slot) return fail(Code::busy);
            const auto context = (*slot)->context;
            if (!context) return fail(Code::repair_required);
            text =
                windows_speech::transcribe_window(*context, (*slot)->threads, window.samples, locale, cancel, tuning);
        }
        if (!text) return text;
        // The stitch works on a copy, so a snapshot's text shows as a partial without changing
        // committed; only a final window replaces it.
        std::string copy = committed;
        speech::stitch_transcript(copy, *text, window.continuation);
        sink("partial", copy);
        if (window.final) committed = std::move(copy);
        // Subtracted after the sink call, so maybe_snapshot sees the recognizer idle only once
        // this window's partial has gone out.
        in_flight.fetch_sub(1);
    }
}

Outcome<std::string> run_capture_session(const CaptureSessionRequest& request) {
    // Session keeps a reference to request, which stays valid here because both live only for this
    // call.
    Session session(request);
    return session.run();
}

} // namespace nalvo::windows_speech
