/*
 * Opens a connection to the PulseAudio server on a threaded main loop, looks up the server's
 * default source, and hands out a device for it only when it does not monitor an output.
 * Connection owns the loop and the context; the device and each of its streams share it, and every
 * call into the context or a stream is made with the loop locked, sleeping until a callback
 * signals the loop. A stream is connected corked by build_input_stream and uncorked by start. Its
 * read callback, running on the loop's thread, hands each fragment on as 16-bit or float samples.
 * release detaches the callbacks, disconnects the stream and stops the loop.
 */
#include <platform/audio/pulse_capture.hpp>

#include <atomic>
#include <cstring>
#include <optional>
#include <string_view>

#include <pulse/pulseaudio.h>

namespace platform::audio {

namespace {

// Pulse converts between sample layouts for a recording stream, so wider integer layouts are
// read as float (as a shared-mode mix format would be); 8-bit and companded layouts stay "other".
std::optional<CaptureFormat> capture_format_of(const pa_sample_spec& sample_spec) {
    // An invalid spec yields nothing, which default_format turns into a failure.
    if (!pa_sample_spec_valid(&sample_spec)) return std::nullopt;
    CaptureFormat format;
    format.channels = sample_spec.channels;
    format.sample_rate = sample_spec.rate;
    // The name stays Pulse's own even when the layout is mapped, so an s24le source reports sample
    // type f32 under the name "s24le".
    format.sample_name = pa_sample_format_to_string(sample_spec.format);
    switch (sample_spec.format) {
    case PA_SAMPLE_S16LE:
    case PA_SAMPLE_S16BE: format.sample_type = SampleType::i16; break;
    case PA_SAMPLE_FLOAT32LE:
    case PA_SAMPLE_FLOAT32BE:
    case PA_SAMPLE_S24LE:
    case PA_SAMPLE_S24BE:
    case PA_SAMPLE_S24_32LE:
    case PA_SAMPLE_S24_32BE:
    case PA_SAMPLE_S32LE:
    case PA_SAMPLE_S32BE: format.sample_type = SampleType::f32; break;
    // A layout left as "other" is refused by build_input_stream.
    default: format.sample_type = SampleType::other; break;
    }
    return format;
}

// One connection to the server on its own threaded main loop (the capture thread).
class Connection {
public:
    // If a step fails before the loop starts, destroying the half-built connection frees the
    // context and the loop; running_ is still false then, so no stop is attempted on a loop that
    // never ran.
    static Result<std::shared_ptr<Connection>> open(const std::string& client_name) {
        auto connection = std::shared_ptr<Connection>(new Connection());
        connection->loop_ = pa_threaded_mainloop_new();
        if (!connection->loop_) return fail("cannot create the PulseAudio main loop");
        connection->context_ = pa_context_new(pa_threaded_mainloop_get_api(connection->loop_), client_name.c_str());
        if (!connection->context_) return fail("cannot create the PulseAudio context");
        // The state callback only wakes the loop; the wait below reads the state again after every
        // wake.
        pa_context_set_state_callback(connection->context_, &Connection::on_context_state, connection.get());
        // Never spawn a server: no server means no microphone.
        if (pa_context_connect(connection->context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0)
            return fail(pa_strerror(pa_context_errno(connection->context_)));
        if (pa_threaded_mainloop_start(connection->loop_) < 0) return fail("cannot start the PulseAudio main loop");
        // Set only once the loop runs, so the destructor stops just a loop that was started.
        connection->running_ = true;
        // The wait below needs the lock and releases it while it sleeps; the lock is declared
        // after the connection, so an early return unlocks before the connection is destroyed.
        Lock lock(*connection);
        for (;;) {
            const auto state = pa_context_get_state(connection->context_);
            if (state == PA_CONTEXT_READY) break;
            // A failed or terminated context ends the wait with the context's error text.
            if (!PA_CONTEXT_IS_GOOD(state)) return fail(pa_strerror(pa_context_errno(connection->context_)));
            pa_threaded_mainloop_wait(connection->loop_);
        }
        return connection;
    }

    // The loop is stopped before the context is disconnected, so no callback runs against a
    // context being freed; the state callback is cleared because it points at this object.
    ~Connection() {
        stop_loop();
        if (context_) {
            pa_context_set_state_callback(context_, nullptr, nullptr);
            pa_context_disconnect(context_);
            pa_context_unref(context_);
        }
        if (loop_) pa_threaded_mainloop_free(loop_);
    }

    // Ends the capture thread; no callback runs afterwards.
    void stop_loop() {
        // On the loop's own thread, for example inside a callback, this does nothing and leaves
        // running_ set, so a later call from another thread can still stop the loop.
        if (running_ && !pa_threaded_mainloop_in_thread(loop_)) {
            pa_threaded_mainloop_stop(loop_);
            running_ = false;
        }
    }

    class Lock {
    public:
        explicit Lock(Connection& connection) : loop_(connection.loop_) { pa_threaded_mainloop_lock(loop_); }
        ~Lock() { pa_threaded_mainloop_unlock(loop_); }
        Lock(const Lock&) = delete;
        Lock& operator=(const Lock&) = delete;

    private:
        pa_threaded_mainloop* loop_;
    };

    // Runs an operation to its end with the loop locked.
    bool wait(pa_operation* operation) {
        if (!operation) return false;
        while (pa_operation_get_state(operation) == PA_OPERATION_RUNNING) pa_threaded_mainloop_wait(loop_);
        const bool done = pa_operation_get_state(operation) == PA_OPERATION_DONE;
        pa_operation_unref(operation);
        return done;
    }

    pa_threaded_mainloop* loop() const { return loop_; }
    pa_context* context() const { return context_; }
    std::string last_error() const { return pa_strerror(pa_context_errno(context_)); }

private:
    Connection() = default;
    // Runs on the loop's thread at every context state change, waking whichever thread waits in
    // open.
    static void on_context_state(pa_context*, void* self) {
        pa_threaded_mainloop_signal(static_cast<Connection*>(self)->loop_, 0);
    }

    pa_threaded_mainloop* loop_ = nullptr;
    pa_context* context_ = nullptr;
    bool running_ = false;
};

class PulseStream final : public CaptureStream {
public:
    PulseStream(std::shared_ptr<Connection> connection, CaptureDataCallback on_data, CaptureErrorCallback on_error)
        : connection_(std::move(connection)), on_data_(std::move(on_data)), on_error_(std::move(on_error)) {}
    ~PulseStream() override { release(); }

    // The server is asked for the source's own channels and rate but for the layout the format
    // names: i16 becomes native-endian signed 16-bit and anything else native-endian float.
    Status connect(const std::string& source, const CaptureFormat& format, const pa_sample_spec& native) {
        pa_sample_spec sample_spec = native;
        sample_spec.format = format.sample_type == SampleType::i16 ? PA_SAMPLE_S16NE : PA_SAMPLE_FLOAT32NE;
        // Decides how on_read reads the fragments' bytes.
        sample_type_ = format.sample_type;
        Connection::Lock lock(*connection_);
        stream_ = pa_stream_new(connection_->context(), "Dictation", &sample_spec, nullptr);
        if (!stream_) return fail(connection_->last_error());
        // Both callbacks carry a raw this, so release clears them before dropping the stream.
        pa_stream_set_state_callback(stream_, &PulseStream::on_state, this);
        pa_stream_set_read_callback(stream_, &PulseStream::on_read, this);
        // About 20 ms per fragment, like a shared-mode capture period; the server's default
        // would batch up to two seconds.
        pa_buffer_attr attr;
        // Filling every field with all-ones bytes leaves each one at the server's default, except
        // the fragment size set next.
        std::memset(&attr, 0xff, sizeof attr);
        // For example, mono float at 16 kHz: 20 ms is 320 frames of 4 bytes, a fragsize of 1280.
        attr.fragsize = static_cast<std::uint32_t>(pa_usec_to_bytes(20'000, &sample_spec));
        // Corked, no data flows until start; with latency adjusted, the fragment size sets the
        // source's latency rather than only the delivery size.
        const auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_START_CORKED | PA_STREAM_ADJUST_LATENCY);
        if (pa_stream_connect_record(stream_, source.c_str(), &attr, flags) < 0) return fail(connection_->last_error());
        for (;;) {
            const auto state = pa_stream_get_state(stream_);
            if (state == PA_STREAM_READY) break;
            if (!PA_STREAM_IS_GOOD(state)) return fail(connection_->last_error());
            pa_threaded_mainloop_wait(connection_->loop());
        }
        // Set only once ready, so failures while connecting come back as the returned status and
        // never reach the error callback.
        ready_.store(true);
        return ok();
    }

    Status start() override {
        Connection::Lock lock(*connection_);
        if (!stream_ || released_) return fail("the stream was released");
        // Uncorks and waits for the server's acknowledgement, which on_success signals.
        if (!connection_->wait(pa_stream_cork(stream_, 0, &PulseStream::on_success, this)))
            return fail(connection_->last_error());
        return ok();
    }

    void release() override {
        if (released_) return;
        // Marked first, so a second call, including the one from the destructor, returns at once.
        released_ = true;
        {
            Connection::Lock lock(*connection_);
            if (stream_) {
                pa_stream_set_state_callback(stream_, nullptr, nullptr);
                pa_stream_set_read_callback(stream_, nullptr, nullptr);
                pa_stream_disconnect(stream_);
                pa_stream_unref(stream_);
                stream_ = nullptr;
            }
        }
        // The loop is stopped before the callbacks are cleared, so a callback on the loop's thread
        // does not run while they are being reset.
        connection_->stop_loop();
        on_data_ = nullptr;
        on_error_ = nullptr;
    }

private:
    static void on_success(pa_stream*, int, void* self) {
        pa_threaded_mainloop_signal(static_cast<PulseStream*>(self)->connection_->loop(), 0);
    }

    // It signals before anything else, so the wait in connect wakes for every state change.
    static void on_state(pa_stream* stream, void* raw) {
        auto* self = static_cast<PulseStream*>(raw);
        pa_threaded_mainloop_signal(self->connection_->loop(), 0);
        const auto state = pa_stream_get_state(stream);
        // Only after connect succeeded: a failure carries the context's error, a termination "the
        // source went away".
        if (self->ready_.load() && (state == PA_STREAM_FAILED || state == PA_STREAM_TERMINATED) && self->on_error_)
            self->on_error_(state == PA_STREAM_FAILED ? self->connection_->last_error() : "the source went away");
    }

    // Runs on the loop's thread with the loop locked, draining every fragment that is readable
    // before returning.
    static void on_read(pa_stream* stream, std::size_t, void* raw) {
        auto* self = static_cast<PulseStream*>(raw);
        while (pa_stream_readable_size(stream) > 0) {
            const void* data = nullptr;
            std::size_t bytes = 0;
            // A failed peek is reported and stops the draining for this call.
            if (pa_stream_peek(stream, &data, &bytes) < 0) {
                if (self->on_error_) self->on_error_(self->connection_->last_error());
                return;
            }
            if (bytes == 0) return;
            // A hole (data lost by the server) has no samples to hand on.
            if (data && self->on_data_) {
                if (self->sample_type_ == SampleType::i16) {
                    // The count is in samples, interleaved over the channels: 1280 bytes of float
                    // are 320 samples.
                    self->on_data_(CaptureData(std::span<const std::int16_t>(static_cast<const std::int16_t*>(data),
                                                                             bytes / sizeof(std::int16_t))));
                } else {
                    self->on_data_(
                        CaptureData(std::span<const float>(static_cast<const float*>(data), bytes / sizeof(float))));
                }
            }
            // Each peeked fragment must be dropped before the next peek can return new data.
            pa_stream_drop(stream);
        }
    }

    std::shared_ptr<Connection> connection_;
    CaptureDataCallback on_data_;
    CaptureErrorCallback on_error_;
    pa_stream* stream_ = nullptr;
    SampleType sample_type_ = SampleType::f32;
    // Atomic because connect sets it on the caller's thread and on_state reads it on the loop's
    // thread.
    std::atomic<bool> ready_{false};
    bool released_ = false;
};

struct SourceInfo {
    std::string name;
    pa_sample_spec sample_spec{};
    bool monitor = false;
    // Stays false unless the source-info callback received an entry.
    bool found = false;
};

class PulseDevice final : public CaptureDevice {
public:
    PulseDevice(std::shared_ptr<Connection> connection, SourceInfo source)
        : connection_(std::move(connection)), source_(std::move(source)) {}

    // The format is the source's native spec as capture_format_of maps it.
    Result<CaptureFormat> default_format() override {
        auto format = capture_format_of(source_.sample_spec);
        if (!format) return fail("the source's sample format cannot be read");
        return *format;
    }

    Result<std::unique_ptr<CaptureStream>> build_input_stream(const CaptureFormat& format, CaptureDataCallback on_data,
                                                              CaptureErrorCallback on_error) override {
        // Any other layout is refused before the server is asked for anything.
        if (format.sample_type != SampleType::i16 && format.sample_type != SampleType::f32)
            return fail("unsupported sample layout");
        auto stream = std::make_unique<PulseStream>(connection_, std::move(on_data), std::move(on_error));
        // On failure the stream is destroyed here, and its destructor releases whatever connect
        // had set up.
        if (auto connected = stream->connect(source_.name, format, source_.sample_spec); !connected)
            return std::unexpected(connected.error());
        return std::unique_ptr<CaptureStream>(std::move(stream));
    }

private:
    std::shared_ptr<Connection> connection_;
    SourceInfo source_;
};

// Filled by the query callbacks; it lives on default_input_device's stack, which holds because
// each wait returns only after its callback has run.
struct Query {
    Connection* connection;
    std::string default_source;
    SourceInfo source;
};

} // namespace

PulseCaptureHost::PulseCaptureHost(std::string client_name) : client_name_(std::move(client_name)) {}

// Each call opens a new connection; it is discarded whenever no usable source is found.
std::shared_ptr<CaptureDevice> PulseCaptureHost::default_input_device() {
    auto connection = Connection::open(client_name_);
    // Without a server (none is ever spawned) there is no device.
    if (!connection) return nullptr;
    Query query{connection->get(), {}, {}};
    {
        Connection::Lock lock(**connection);
        auto* context = (*connection)->context();
        const bool have_server = (*connection)
                                     ->wait(pa_context_get_server_info(
                                         context,
                                         [](pa_context*, const pa_server_info* info, void* raw) {
                                             auto* query = static_cast<Query*>(raw);
                                             // The server may have no default source, leaving the
                                             // name empty.
                                             if (info && info->default_source_name)
                                                 query->default_source = info->default_source_name;
                                             pa_threaded_mainloop_signal(query->connection->loop(), 0);
                                         },
                                         &query));
        // Without a default source name the lookup by name is not attempted.
        if (!have_server || query.default_source.empty()) return nullptr;
        (*connection)
            ->wait(pa_context_get_source_info_by_name(
                context, query.default_source.c_str(),
                [](pa_context*, const pa_source_info* info, int, void* raw) {
                    auto* query = static_cast<Query*>(raw);
                    // The callback can also be called with no entry, to end the list; only a call
                    // with an entry fills the source, and every call signals.
                    if (info) {
                        query->source.found = true;
                        query->source.name = info->name;
                        query->source.sample_spec = info->sample_spec;
                        // A source that monitors a sink carries that sink's index; a microphone
                        // carries the invalid index.
                        query->source.monitor = info->monitor_of_sink != PA_INVALID_INDEX;
                    }
                    pa_threaded_mainloop_signal(query->connection->loop(), 0);
                },
                &query));
    }
    if (!query.source.found || query.source.monitor) return nullptr;
    // A name ending in ".monitor" is also taken as a monitor, even when no sink index says so.
    if (std::string_view(query.source.name).ends_with(".monitor")) return nullptr;
    // The device takes the connection and shares it with every stream it builds.
    return std::make_shared<PulseDevice>(std::move(*connection), std::move(query.source));
}

} // namespace platform::audio
