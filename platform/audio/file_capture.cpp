/*
 * Simulates a capture device from a script. FileCaptureHost hands out FileDevices, each device
 * builds FileStreams, and each started stream runs a thread that delivers the script's samples in
 * buffers, then the scripted silence, paced against the clock scaled by the script's speed. Host,
 * devices and streams share one Shared record under its mutex: the thread writes frame counts and
 * delivery times there, the host's wait and query methods read them, and the condition variable is
 * notified on each change. The script can make device lookup, format reading, building or starting
 * fail, pause delivery at a frame until resume(), or report an error after a set number of
 * buffers. script_from_wav builds a script from a WAV file that holds 16-bit integer or 32-bit
 * float samples.
 */
#include <platform/audio/file_capture.hpp>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <fstream>
#include <iterator>
#include <thread>

namespace platform::audio {

namespace {
using Clock = std::chrono::steady_clock;

// Counts samples of all channels together, not frames, in whichever vector the variant holds.
std::size_t content_samples(const CaptureSamples& samples) {
    return std::visit([](const auto& v) { return v.size(); }, samples);
}
} // namespace

// Held through shared_ptr by the host, every device and every stream, so it lives as long as the
// last of them; every field below is read and written under mutex.
struct FileCaptureHost::Shared {
    FileCaptureScript script;
    mutable std::mutex mutex;
    std::condition_variable changed;
    // Frames delivered so far, written by whichever stream delivered last.
    std::uint64_t frames = 0;
    bool content_done = false;
    // Set only by resume() and never cleared here, so after one resume every later pause check
    // passes at once.
    bool resumed = false;
    int built = 0;
    int started = 0;
    int released = 0;
    // Appended in rising frame order by a running stream, which the binary search in delivery_time
    // relies on.
    std::vector<std::pair<std::uint64_t, Clock::time_point>> times;  // frames after a buffer, when
    // The error callback of the stream that runs now, so fail_stream can reach it.
    std::function<void(const std::string&)> current_error;
};

namespace {

// A one-shot stream: it starts once, release ends it for good, and the destructor releases so the
// thread is joined before the members it uses are destroyed.
class FileStream final : public CaptureStream {
public:
    FileStream(std::shared_ptr<FileCaptureHost::Shared> shared, CaptureDataCallback on_data,
               CaptureErrorCallback on_error)
        : shared_(std::move(shared)), on_data_(std::move(on_data)), on_error_(std::move(on_error)) {}
    ~FileStream() override { release(); }

    Status start() override {
        const auto& script = shared_->script;
        // Checked before the started count, so a refused start is not counted.
        if (script.start_fails) return fail("the device refused to start");
        // A second start, or a start after release, fails: the stream cannot be restarted.
        if (thread_.joinable() || released_) return fail("the stream was started already");
        {
            std::lock_guard lock(shared_->mutex);
            ++shared_->started;
            // Set under the shared mutex, the same lock fail_stream holds when it calls the hook.
            shared_->current_error = [this](const std::string& error) { report_error(error); };
        }
        // The thread uses this object; release joins it before clearing on_data_ and on_error_, so
        // the callbacks are not reset while run still calls them.
        thread_ = std::thread([this] { run(); });
        return ok();
    }

    // Order matters: set stopping_, wake pace and the stays_open wait, wake hold, join the thread,
    // and only then clear the hook and callbacks; released_ makes a second call do nothing.
    void release() override {
        if (released_) return;
        released_ = true;
        {
            // Under the lock, so a capture thread about to wait cannot miss it.
            std::lock_guard lock(wait_mutex_);
            stopping_.store(true);
        }
        wake_.notify_all();
        {
            // And one held before a paused buffer.
            std::lock_guard lock(shared_->mutex);
        }
        // Notified after the empty lock above, so a thread that tested hold()'s predicate before
        // stopping_ was set is already waiting and receives this wake-up.
        shared_->changed.notify_all();
        if (thread_.joinable()) thread_.join();
        std::lock_guard lock(shared_->mutex);
        // Cleared under the shared mutex, so fail_stream cannot call into this stream once release
        // has finished.
        shared_->current_error = nullptr;
        ++shared_->released;
        on_data_ = nullptr;
        on_error_ = nullptr;
        shared_->changed.notify_all();
    }

private:
    void report_error(const std::string& error) {
        std::lock_guard lock(error_mutex_);
        // Reports arriving while the stream is stopping are dropped; error_mutex_ lets only one
        // report call on_error_ at a time.
        if (on_error_ && !stopping_.load()) on_error_(error);
    }

    // Waits until the frame position is due; false when the stream is being released.
    bool pace(Clock::time_point begin, std::uint64_t frame) {
        const auto& script = shared_->script;
        // A speed of zero or less turns pacing off, and buffers go out as fast as the thread runs.
        if (script.speed <= 0.0) return !stopping_.load();
        // Due times count from begin, not from the previous buffer, so lateness does not add up:
        // at 48000 Hz and speed 2, frame 96000 is due one second after begin.
        const double seconds = static_cast<double>(frame) / script.format.sample_rate / script.speed;
        const auto due = begin + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
        std::unique_lock lock(wait_mutex_);
        // Returns at the due time, or earlier only when release sets stopping_.
        wake_.wait_until(lock, due, [&] { return stopping_.load(); });
        return !stopping_.load();
    }

    // Waits for resume(); false when the stream is being released meanwhile.
    bool hold() {
        std::unique_lock lock(shared_->mutex);
        // Waits on the shared condition variable, the one resume() and release notify.
        shared_->changed.wait(lock, [&] { return shared_->resumed || stopping_.load(); });
        return !stopping_.load();
    }

    void run() {
        const auto& script = shared_->script;
        // Channels and buffer size are raised to at least 1, so position / channels never divides
        // by zero and each loop pass advances.
        const std::size_t channels = std::max(1u, script.format.channels);
        const std::size_t per_buffer = std::max<std::size_t>(1, script.frames_per_buffer) * channels;
        // For SampleType::other the content counts as empty: only the silence is paced and
        // counted, and on_data_ is never called.
        const std::size_t content =
            script.format.sample_type == SampleType::other ? 0 : content_samples(script.samples);
        // Total in samples: with 2 channels, 1000 content samples and 500 silence frames, total is
        // 1000 + 1000 = 2000 samples, or 1000 frames.
        const std::uint64_t total = content + script.silence_frames_after * channels;
        const auto begin = Clock::now();
        std::uint64_t position = 0;  // in samples
        std::size_t buffers = 0;
        std::visit(
            [&](const auto& source) {
                using T = typename std::decay_t<decltype(source)>::value_type;
                // Silence in each sample type: unsigned 16-bit is centred on 32768.
                const T silence = std::is_same_v<T, std::uint16_t> ? static_cast<T>(32768) : T{};
                std::vector<T> buffer(per_buffer);
                while (position < total) {
                    // Checked before each buffer: with pause_at_frame 100 and 64-frame buffers,
                    // frames 0 and 64 start buffers, and the pause comes before the buffer at
                    // frame 128.
                    if (script.pause_at_frame && position / channels >= *script.pause_at_frame && !hold()) return;
                    if (!pace(begin, position / channels)) return;
                    // The last buffer may be short, for example 16 samples when that is all that
                    // remains of total.
                    const std::size_t count = std::min<std::uint64_t>(per_buffer, total - position);
                    for (std::size_t i = 0; i < count; ++i) {
                        const std::uint64_t at = position + i;
                        // Positions past the content are filled with the type's silence value.
                        buffer[i] = at < content ? source[at] : silence;
                    }
                    if (script.format.sample_type != SampleType::other) {
                        // The span covers only the count samples written, since the buffer is
                        // reused and a short last buffer still holds older samples past count.
                        on_data_(CaptureData(std::span<const T>(buffer.data(), count)));
                    }
                    position += count;
                    ++buffers;
                    {
                        std::lock_guard lock(shared_->mutex);
                        // Frame count and time are recorded after on_data_ returns, so a waiter
                        // sees them only once the data has been handed over.
                        shared_->frames = position / channels;
                        shared_->times.emplace_back(shared_->frames, Clock::now());
                        if (position >= total) shared_->content_done = true;
                    }
                    shared_->changed.notify_all();
                    // With error_after_buffers 3, the third buffer is delivered first, then the
                    // error is reported and delivery ends.
                    if (script.error_after_buffers && buffers == *script.error_after_buffers) {
                        report_error("the device went away");
                        // This return leaves only the visit lambda, so content_done below is still
                        // set after an error or a release.
                        return;
                    }
                }
            },
            script.samples);
        {
            std::lock_guard lock(shared_->mutex);
            shared_->content_done = true;
        }
        shared_->changed.notify_all();
        // A stays_open stream keeps its thread waiting after the last buffer until release.
        if (script.stays_open) {
            std::unique_lock lock(wait_mutex_);
            wake_.wait(lock, [&] { return stopping_.load(); });
        }
    }

    std::shared_ptr<FileCaptureHost::Shared> shared_;
    CaptureDataCallback on_data_;
    CaptureErrorCallback on_error_;
    std::thread thread_;
    std::atomic<bool> stopping_{false};
    bool released_ = false;
    std::mutex wait_mutex_;
    std::mutex error_mutex_;
    std::condition_variable wake_;
};

// Builds streams only for exactly the script's channel count, sample rate and sample type;
// sample_name is not compared.
class FileDevice final : public CaptureDevice {
public:
    explicit FileDevice(std::shared_ptr<FileCaptureHost::Shared> shared) : shared_(std::move(shared)) {}

    Result<CaptureFormat> default_format() override {
        if (shared_->script.format_unreadable) return fail("the device's mix format cannot be read");
        return shared_->script.format;
    }

    Result<std::unique_ptr<CaptureStream>> build_input_stream(const CaptureFormat& format, CaptureDataCallback on_data,
                                                              CaptureErrorCallback on_error) override {
        const auto& script = shared_->script;
        if (script.build_fails) return fail("the stream cannot be built");
        if (format.channels != script.format.channels || format.sample_rate != script.format.sample_rate ||
            format.sample_type != script.format.sample_type)
            return fail("the device offers another format");
        {
            std::lock_guard lock(shared_->mutex);
            // Counted only when building succeeds.
            ++shared_->built;
        }
        return std::make_unique<FileStream>(shared_, std::move(on_data), std::move(on_error));
    }

private:
    std::shared_ptr<FileCaptureHost::Shared> shared_;
};

// memcpy reads fields at any offset without alignment concerns; the value comes out in the host's
// byte order.
template <class T>
T read_le(const unsigned char* p) {
    T value;
    std::memcpy(&value, p, sizeof value);
    return value;
}

} // namespace

// The script is stored once; every device and stream created later reads this copy.
FileCaptureHost::FileCaptureHost(FileCaptureScript script) : shared_(std::make_shared<Shared>()) {
    shared_->script = std::move(script);
}

FileCaptureHost::~FileCaptureHost() = default;

// Each call gives a new device over the same shared state; a script with no_device gives null.
std::shared_ptr<CaptureDevice> FileCaptureHost::default_input_device() {
    if (shared_->script.no_device) return nullptr;
    return std::make_shared<FileDevice>(shared_);
}

bool FileCaptureHost::wait_until_delivered(std::chrono::milliseconds limit) {
    std::unique_lock lock(shared_->mutex);
    // False on timeout; content_done is never cleared, so once set later calls return true at
    // once.
    return shared_->changed.wait_for(lock, limit, [&] { return shared_->content_done; });
}

bool FileCaptureHost::wait_for_frames(std::uint64_t frames, std::chrono::milliseconds limit) {
    std::unique_lock lock(shared_->mutex);
    return shared_->changed.wait_for(lock, limit, [&] { return shared_->frames >= frames; });
}

void FileCaptureHost::resume() {
    {
        std::lock_guard lock(shared_->mutex);
        shared_->resumed = true;
    }
    shared_->changed.notify_all();
}

void FileCaptureHost::fail_stream(const std::string& error) {
    // Under the lock, so a stream being released cannot go away meanwhile; the callback only
    // sets a flag.
    std::lock_guard lock(shared_->mutex);
    // With no stream started, or after release has cleared the hook, the call does nothing.
    if (shared_->current_error) shared_->current_error(error);
}

std::uint64_t FileCaptureHost::frames_delivered() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->frames;
}

std::optional<std::chrono::steady_clock::time_point> FileCaptureHost::delivery_time(std::uint64_t frame) const {
    std::lock_guard lock(shared_->mutex);
    // Finds the first entry whose frame count is at least frame: with entries at 64 and 128,
    // asking for 100 gives the time of the buffer ending at 128, and asking past the last gives
    // nullopt.
    auto found = std::lower_bound(shared_->times.begin(), shared_->times.end(), frame,
                                  [](const auto& entry, std::uint64_t value) { return entry.first < value; });
    if (found == shared_->times.end()) return std::nullopt;
    return found->second;
}

int FileCaptureHost::streams_built() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->built;
}
int FileCaptureHost::streams_started() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->started;
}
int FileCaptureHost::streams_released() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->released;
}

// Reads the whole file, checks the 12-byte RIFF/WAVE header, then walks the chunks until the first
// data chunk that follows a fmt chunk.
Result<FileCaptureScript> script_from_wav(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return fail("cannot open " + path.string());
    const std::vector<unsigned char> bytes{std::istreambuf_iterator<char>(in), {}};
    if (bytes.size() < 12 || std::memcmp(bytes.data(), "RIFF", 4) != 0 || std::memcmp(bytes.data() + 8, "WAVE", 4) != 0)
        return fail("not a WAV file: " + path.string());
    FileCaptureScript script;
    bool have_format = false;
    std::uint16_t format_tag = 0, bits = 0;
    std::size_t at = 12;
    while (at + 8 <= bytes.size()) {
        const std::uint32_t size = read_le<std::uint32_t>(bytes.data() + at + 4);
        const unsigned char* body = bytes.data() + at + 8;
        // A chunk size running past the end of the file is cut to the bytes present, so a
        // truncated data chunk gives the samples it holds.
        const std::size_t available = std::min<std::size_t>(size, bytes.size() - at - 8);
        // The fmt body needs at least 16 bytes: tag at offset 0, channels at 2, sample rate at 4
        // and bits per sample at 14.
        if (std::memcmp(bytes.data() + at, "fmt ", 4) == 0 && available >= 16) {
            format_tag = read_le<std::uint16_t>(body);
            script.format.channels = read_le<std::uint16_t>(body + 2);
            script.format.sample_rate = read_le<std::uint32_t>(body + 4);
            bits = read_le<std::uint16_t>(body + 14);
            // For the extensible format the real tag is the first two bytes of the subformat at
            // offset 24.
            if (format_tag == 0xFFFE && available >= 26) format_tag = read_le<std::uint16_t>(body + 24);
            have_format = true;
        } else if (std::memcmp(bytes.data() + at, "data", 4) == 0 && have_format) {
            if (format_tag == 1 && bits == 16) {
                script.format.sample_type = SampleType::i16;
                script.format.sample_name = "s16le";
                // Integer division drops a trailing odd byte.
                std::vector<std::int16_t> samples(available / 2);
                std::memcpy(samples.data(), body, samples.size() * 2);
                script.samples = std::move(samples);
            } else if (format_tag == 3 && bits == 32) {
                script.format.sample_type = SampleType::f32;
                script.format.sample_name = "f32le";
                std::vector<float> samples(available / 4);
                std::memcpy(samples.data(), body, samples.size() * 4);
                script.samples = std::move(samples);
            } else {
                return fail("unsupported WAV sample layout in " + path.string());
            }
            // The first data chunk ends the parse; later chunks are not read.
            return script;
        }
        // Chunks are padded to an even length: a 3-byte chunk moves the offset by 8 + 3 + 1 = 12.
        at += 8 + size + (size & 1u);
    }
    return fail("no audio data in " + path.string());
}

} // namespace platform::audio
