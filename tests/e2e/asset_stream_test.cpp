// The streams the app's files reach the engine through, read as the engine reads them: 8 KiB at
// a time with g_input_stream_read_async on a main loop. Every range comes as it is; what the
// workers hold stays within its budget however many streams are open; a reader that stalls holds
// up no other stream and not the loop; a cancelled, dropped or failed stream gives back all it held.
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <vector>

#include <gtest/gtest.h>

#include "asset_stream.hpp"

namespace platform::linux_desktop {
namespace {

std::uint8_t byte_at(std::uint64_t at) { return static_cast<std::uint8_t>((at * 131 + (at >> 12)) & 0xff); }

// An asset of `size` bytes that a formula gives, kept in parts of `part` bytes.
class PatternReader final : public AssetReader {
public:
    PatternReader(std::uint64_t size, std::uint64_t part, bool decoder = false)
        : size_(size), part_(part), decoder_(decoder) {}
    const std::string& key() const override { return key_; }
    std::uint64_t size() const override { return size_; }
    std::uint64_t part_end(std::uint64_t offset) const override {
        return std::min(size_, (offset / part_ + 1) * part_);
    }
    bool keeps_decoder() const override { return decoder_; }
    std::optional<std::size_t> read(std::uint64_t offset, std::span<std::uint8_t> out) override {
        if (gate_) gate_->wait();
        // The streams ask for no more than a part at a time, so a reader keeps nothing decoded.
        if (offset + out.size() > part_end(offset)) ++crossings;
        if (fail_at_ && offset >= *fail_at_) return std::nullopt;
        if (offset >= size_) return 0;
        auto count = static_cast<std::size_t>(std::min<std::uint64_t>(out.size(), size_ - offset));
        for (std::size_t i = 0; i < count; ++i) out[i] = byte_at(offset + i);
        return count;
    }

    // A read waits until the gate opens.
    struct Gate {
        std::mutex mutex;
        std::condition_variable opened;
        bool open = false;
        std::atomic<int> waiting{0};
        void wait() {
            std::unique_lock lock(mutex);
            ++waiting;
            opened.wait(lock, [this] { return open; });
        }
        void release() {
            std::lock_guard lock(mutex);
            open = true;
            opened.notify_all();
        }
    };
    Gate* gate_ = nullptr;
    std::optional<std::uint64_t> fail_at_;
    static inline std::atomic<int> crossings{0};

private:
    std::string key_ = "/pattern.bin";
    std::uint64_t size_;
    std::uint64_t part_;
    bool decoder_;
};

// Reads one stream to its end as the engine does, on the thread default main context.
struct Reading {
    GInputStream* stream;
    GCancellable* cancellable = g_cancellable_new();
    std::vector<std::uint8_t> bytes;
    std::uint8_t buffer[8192];
    bool done = false;
    std::string error;
    int error_code = 0;
    int reads_left = -1;  // stops reading after this many reads, when not negative

    explicit Reading(GInputStream* s) : stream(s) {}
    ~Reading() {
        g_object_unref(cancellable);
        if (stream) g_object_unref(stream);
    }
    void next() {
        g_input_stream_read_async(
            stream, buffer, sizeof buffer, G_PRIORITY_DEFAULT, cancellable,
            [](GObject* source, GAsyncResult* result, gpointer data) {
                auto* self = static_cast<Reading*>(data);
                GError* error = nullptr;
                auto n = g_input_stream_read_finish(G_INPUT_STREAM(source), result, &error);
                if (n < 0) {
                    self->error = error->message;
                    self->error_code = error->code;
                    g_error_free(error);
                    self->done = true;
                } else if (n == 0) {
                    self->done = true;
                } else {
                    self->bytes.insert(self->bytes.end(), self->buffer, self->buffer + n);
                    if (self->reads_left < 0 || --self->reads_left > 0) self->next();
                }
            },
            this);
    }
};

// Runs the loop until `done` holds; false when 60 s pass first (a hang, not a slow machine).
template <class Done>
bool run_until(Done done) {
    // A tick, so that the loop also looks again while no read is waiting on it.
    guint tick = g_timeout_add(
        10, [](gpointer) { return gboolean(G_SOURCE_CONTINUE); }, nullptr);
    auto deadline = g_get_monotonic_time() + 60 * G_USEC_PER_SEC;
    while (!done() && g_get_monotonic_time() < deadline) g_main_context_iteration(nullptr, TRUE);
    g_source_remove(tick);
    return done();
}

bool same_as_pattern(const std::vector<std::uint8_t>& bytes, std::uint64_t first) {
    for (std::size_t i = 0; i < bytes.size(); ++i)
        if (bytes[i] != byte_at(first + i)) return false;
    return true;
}

TEST(AssetStreams, EveryRangeComesAsItIs) {
    struct Case {
        std::uint64_t size, part, first, count;
        bool decoder;
    } cases[] = {
        {0, 4096, 0, 0, false},                // an empty file
        {100, 4096, 0, 100, false},            // smaller than one engine read
        {8192, 4096, 0, 8192, false},          // exactly one engine read, two parts
        {3u << 20, 1u << 20, 0, 3u << 20, false},  // several fills
        {5000000, 65536, 1234567, 2000000, false},  // a range across parts, starting inside one
        {5000000, 5000000, 4999990, 10, true},     // the tail of a file read through a decoder
        {2500000, 2500000, 0, 2500000, true},      // a decoder's file whole
    };
    AssetStreams streams;
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.size << " from " << c.first);
        Reading reading(streams.open(std::make_unique<PatternReader>(c.size, c.part, c.decoder), c.first, c.count));
        reading.next();
        ASSERT_TRUE(run_until([&] { return reading.done; }));
        EXPECT_EQ(reading.error, "");
        EXPECT_EQ(reading.bytes.size(), c.count);
        EXPECT_TRUE(same_as_pattern(reading.bytes, c.first));
    }
    // The blocking read of the same streams, for a caller that reads without a loop.
    GInputStream* stream = streams.open(std::make_unique<PatternReader>(300000, 65536), 7, 200000);
    std::vector<std::uint8_t> bytes(250000);
    gsize read = 0;
    ASSERT_TRUE(g_input_stream_read_all(stream, bytes.data(), bytes.size(), &read, nullptr, nullptr));
    bytes.resize(read);
    EXPECT_EQ(read, 200000u);
    EXPECT_TRUE(same_as_pattern(bytes, 7));
    g_object_unref(stream);
    EXPECT_EQ(streams.held().streams, 0u);
    EXPECT_EQ(streams.held().buffered, 0u);
    EXPECT_EQ(PatternReader::crossings, 0);
}

TEST(AssetStreams, ManyReadersStayWithinTheBudget) {
    AssetStreams::Limits limits;
    limits.buffered = 8u << 20;
    limits.decoders = 3;
    AssetStreams streams(limits);
    // Sixty pages fetch a large file kept as one stream, and sixty a large file kept in blocks.
    std::vector<std::unique_ptr<Reading>> readings;
    for (int i = 0; i < 120; ++i) {
        bool decoder = i % 2 == 0;
        readings.push_back(std::make_unique<Reading>(streams.open(
            std::make_unique<PatternReader>(3u << 20, decoder ? 3u << 20 : 1u << 20, decoder), 0, 3u << 20)));
        readings.back()->next();
    }
    ASSERT_TRUE(run_until(
        [&] { return std::all_of(readings.begin(), readings.end(), [](const auto& r) { return r->done; }); }));
    for (const auto& reading : readings) {
        EXPECT_EQ(reading->error, "");
        EXPECT_EQ(reading->bytes.size(), 3u << 20);
    }
    EXPECT_TRUE(same_as_pattern(readings[0]->bytes, 0));
    EXPECT_TRUE(same_as_pattern(readings[1]->bytes, 0));
    auto held = streams.held();
    EXPECT_LE(held.most_buffered, limits.buffered);
    EXPECT_GT(held.most_buffered, 0u);
    EXPECT_LE(held.most_decoders, limits.decoders);
    EXPECT_EQ(held.most_decoders, limits.decoders);
    EXPECT_EQ(held.decoders, 0u);
    readings.clear();
    EXPECT_EQ(streams.held().buffered, 0u);
    EXPECT_EQ(streams.held().streams, 0u);
}

TEST(AssetStreams, AStalledReaderHoldsUpNoOtherStream) {
    AssetStreams streams;
    PatternReader::Gate gate;
    auto stalled_reader = std::make_unique<PatternReader>(1u << 20, 1u << 20);
    stalled_reader->gate_ = &gate;
    Reading stalled(streams.open(std::move(stalled_reader), 0, 1u << 20));
    stalled.next();
    ASSERT_TRUE(run_until([&] { return gate.waiting > 0; }));
    // While its worker waits, small files and a file read through a decoder come, on the same loop.
    for (bool decoder : {false, true}) {
        Reading small(streams.open(std::make_unique<PatternReader>(20000, 20000, decoder), 0, 20000));
        small.next();
        ASSERT_TRUE(run_until([&] { return small.done; }));
        EXPECT_EQ(small.bytes.size(), 20000u);
    }
    EXPECT_FALSE(stalled.done);
    gate.release();
    ASSERT_TRUE(run_until([&] { return stalled.done; }));
    EXPECT_EQ(stalled.bytes.size(), 1u << 20);
    EXPECT_TRUE(same_as_pattern(stalled.bytes, 0));
}

TEST(AssetStreams, AStreamCancelledDroppedOrFailedGivesBackAllItHeld) {
    AssetStreams streams;
    {
        // Cancelled halfway, as the engine does when the page aborts its fetch.
        Reading reading(streams.open(std::make_unique<PatternReader>(8u << 20, 1u << 20, true), 0, 8u << 20));
        reading.next();
        ASSERT_TRUE(run_until([&] { return reading.bytes.size() >= (2u << 20); }));
        g_cancellable_cancel(reading.cancellable);
        ASSERT_TRUE(run_until([&] { return reading.done; }));
        EXPECT_EQ(reading.error_code, G_IO_ERROR_CANCELLED);
    }
    {
        // Dropped unread while its first part is decoded.
        GInputStream* stream = streams.open(std::make_unique<PatternReader>(8u << 20, 1u << 20), 0, 8u << 20);
        g_object_unref(stream);
    }
    {
        auto reader = std::make_unique<PatternReader>(4u << 20, 1u << 20);
        reader->fail_at_ = 2u << 20;
        Reading reading(streams.open(std::move(reader), 0, 4u << 20));
        reading.next();
        ASSERT_TRUE(run_until([&] { return reading.done; }));
        EXPECT_EQ(reading.error, "the asset could not be read");
        EXPECT_EQ(reading.bytes.size(), 2u << 20);
    }
    {
        // Dropped while idle, two parts ahead of a page that stopped reading: its decoder's place
        // goes to the next stream, which could not read at all without one.
        AssetStreams::Limits limits;
        limits.decoders = 1;
        AssetStreams one(limits);
        Reading idle(one.open(std::make_unique<PatternReader>(3u << 20, 3u << 20, true), 0, 3u << 20));
        idle.reads_left = 1;
        idle.next();
        ASSERT_TRUE(run_until([&] { return !idle.bytes.empty() && one.held().buffered == (2u << 20); }));
        g_object_unref(idle.stream);
        idle.stream = nullptr;
        Reading next(one.open(std::make_unique<PatternReader>(3u << 20, 3u << 20, true), 0, 3u << 20));
        next.next();
        ASSERT_TRUE(run_until([&] { return next.done; }));
        EXPECT_EQ(next.bytes.size(), 3u << 20);
    }
    // The workers let go of what a dropped stream's running fill decoded when it ends.
    ASSERT_TRUE(run_until([&] { return streams.held().buffered == 0; }));
    EXPECT_EQ(streams.held().decoders, 0u);
    EXPECT_EQ(streams.held().streams, 0u);
}

TEST(AssetStreams, AStreamOutlivingItsWorkersFailsInsteadOfHanging) {
    auto streams = std::make_unique<AssetStreams>();
    auto reader = std::make_unique<PatternReader>(4u << 20, 1u << 20);
    Reading reading(streams->open(std::move(reader), 0, 4u << 20));
    streams.reset();
    reading.next();
    ASSERT_TRUE(run_until([&] { return reading.done; }));
    EXPECT_FALSE(reading.error.empty());
}

} // namespace
} // namespace platform::linux_desktop
