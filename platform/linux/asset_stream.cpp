#include "asset_stream.hpp"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <pthread.h>

namespace platform::linux_desktop {

namespace {

constexpr const char* kUnreadable = "the asset could not be read";

struct Piece {
    std::vector<std::uint8_t> bytes;
    std::size_t taken = 0;
};

} // namespace

// One stream's bytes on their way from its reader to the engine. The reader and `next` belong to
// the one worker that fills the stream at a time; everything else is under the pool's lock.
struct StreamState {
    std::unique_ptr<AssetReader> reader;
    std::uint64_t next = 0;
    std::uint64_t end = 0;
    bool needs_decoder = false;

    std::deque<Piece> ready;
    std::size_t unread = 0;     // bytes in `ready` not taken yet
    std::size_t held = 0;       // budget this stream holds: its pieces whole and the fill running
    std::size_t fill_size = 0;  // of the fill queued
    bool queued = false;
    bool running = false;
    bool filled = false;  // every byte decoded
    bool closed = false;
    bool holds_decoder = false;
    std::string error;
    GMainContext* context = nullptr;

    ~StreamState() {
        if (context) g_main_context_unref(context);
    }
};

class AssetStreams::Pool {
public:
    explicit Pool(Limits limits) : limits_(limits) {}

    void start() {
        for (std::size_t i = 0; i < std::max<std::size_t>(limits_.workers, 1); ++i)
            workers_.emplace_back([this] {
                pthread_setname_np(pthread_self(), "asset-stream");
                run();
            });
    }

    void stop() {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        work_.notify_all();
        readable_.notify_all();
        for (auto& worker : workers_) worker.join();
        workers_.clear();
        // Streams waiting for bytes look again, and fail.
        g_main_context_wakeup(nullptr);
    }

    std::shared_ptr<StreamState> add(std::unique_ptr<AssetReader> reader, std::uint64_t first, std::uint64_t count) {
        auto state = std::make_shared<StreamState>();
        state->needs_decoder = reader->keeps_decoder();
        state->next = first;
        state->end = first + count;
        state->reader = std::move(reader);
        state->context = g_main_context_ref_thread_default();
        std::lock_guard lock(mutex_);
        ++streams_;
        if (count == 0) {
            state->filled = true;
            state->reader.reset();
        } else {
            want_fill(state);
        }
        return state;
    }

    bool is_readable(const StreamState& state) const {
        std::lock_guard lock(mutex_);
        return readable(state);
    }

    // Up to `count` bytes into `out`; -1 with `error` set, G_IO_ERROR_WOULD_BLOCK while none are
    // decoded yet.
    gssize take(const std::shared_ptr<StreamState>& state, void* out, std::size_t count, GError** error) {
        if (count == 0) return 0;
        std::unique_lock lock(mutex_);
        // The bytes decoded before a read failed still come first.
        if (!state->error.empty() && state->ready.empty()) {
            g_set_error_literal(error, G_IO_ERROR, G_IO_ERROR_FAILED, state->error.c_str());
            return -1;
        }
        if (state->closed) {
            g_set_error_literal(error, G_IO_ERROR, G_IO_ERROR_CLOSED, "the stream is closed");
            return -1;
        }
        std::size_t done = 0;
        bool freed = false;
        while (done < count && !state->ready.empty()) {
            auto& piece = state->ready.front();
            auto n = std::min(count - done, piece.bytes.size() - piece.taken);
            std::memcpy(static_cast<std::uint8_t*>(out) + done, piece.bytes.data() + piece.taken, n);
            piece.taken += n;
            done += n;
            state->unread -= n;
            if (piece.taken == piece.bytes.size()) {
                give_back(*state, piece.bytes.size());
                state->ready.pop_front();
                freed = true;
            }
        }
        if (done == 0 && !state->filled) {
            if (stopping_) {
                g_set_error_literal(error, G_IO_ERROR, G_IO_ERROR_CANCELLED, "the app is closing");
                return -1;
            }
            want_fill(state);
            g_set_error_literal(error, G_IO_ERROR, G_IO_ERROR_WOULD_BLOCK, "no bytes decoded yet");
            return -1;
        }
        // One part ahead of the engine: the next is decoded while this one is read.
        if (state->unread < limits_.fill) want_fill(state);
        lock.unlock();
        if (freed) work_.notify_all();
        return static_cast<gssize>(done);
    }

    // Waits until the stream has bytes, has ended or has failed, or the read is cancelled.
    bool wait_readable(const StreamState& state, GCancellable* cancellable) {
        std::unique_lock lock(mutex_);
        while (!readable(state)) {
            if (g_cancellable_is_cancelled(cancellable)) return false;
            readable_.wait_for(lock, std::chrono::milliseconds(50));
        }
        return true;
    }

    std::unique_ptr<AssetReader> close(const std::shared_ptr<StreamState>& state) {
        std::unique_ptr<AssetReader> reader;
        {
            std::lock_guard lock(mutex_);
            if (state->closed) return nullptr;
            state->closed = true;
            --streams_;
            for (auto& piece : state->ready) give_back(*state, piece.bytes.size());
            state->ready.clear();
            state->unread = 0;
            if (state->queued) {
                std::erase(queue_, state);
                state->queued = false;
            }
            // A fill that is running lets go of the reader when it ends.
            if (!state->running) reader = finish(*state);
        }
        work_.notify_all();
        return reader;
    }

    Held held() const {
        std::lock_guard lock(mutex_);
        return {buffered_, decoders_, streams_, most_buffered_, most_decoders_};
    }

private:
    bool readable(const StreamState& state) const {
        return !state.ready.empty() || state.filled || state.closed || !state.error.empty() || stopping_;
    }

    // Queues the stream's next fill, unless one is on its way or nothing is left to fill.
    void want_fill(const std::shared_ptr<StreamState>& state) {
        if (state->queued || state->running || state->filled || state->closed || !state->error.empty() || stopping_)
            return;
        auto left = state->end - state->next;
        auto part = state->reader->part_end(state->next);
        auto size = std::min<std::uint64_t>(limits_.fill, left);
        if (part > state->next) size = std::min<std::uint64_t>(size, part - state->next);
        state->fill_size = static_cast<std::size_t>(size);
        state->queued = true;
        queue_.push_back(state);
        work_.notify_one();
    }

    // The first queued fill that fits the budget and, where it needs one, finds a decoder free.
    // When nothing is held, any fill may run, so a budget smaller than a fill still moves.
    std::deque<std::shared_ptr<StreamState>>::iterator runnable() {
        return std::find_if(queue_.begin(), queue_.end(), [this](const std::shared_ptr<StreamState>& state) {
            if (buffered_ != 0 && buffered_ + state->fill_size > limits_.buffered) return false;
            return !state->needs_decoder || state->holds_decoder || decoders_ < limits_.decoders;
        });
    }

    void give_back(StreamState& state, std::size_t bytes) {
        state.held -= bytes;
        buffered_ -= bytes;
    }

    // The stream needs its reader no more: its decoder's place goes to the next stream.
    std::unique_ptr<AssetReader> finish(StreamState& state) {
        if (state.holds_decoder) {
            state.holds_decoder = false;
            --decoders_;
        }
        return std::move(state.reader);
    }

    void run() {
        std::unique_lock lock(mutex_);
        for (;;) {
            decltype(queue_)::iterator found;
            work_.wait(lock, [&] { return stopping_ || (found = runnable()) != queue_.end(); });
            if (stopping_) return;
            auto state = *found;
            queue_.erase(found);
            state->queued = false;
            state->running = true;
            auto size = state->fill_size;
            buffered_ += size;
            most_buffered_ = std::max(most_buffered_, buffered_);
            state->held += size;
            if (state->needs_decoder && !state->holds_decoder) {
                state->holds_decoder = true;
                most_decoders_ = std::max(most_decoders_, ++decoders_);
            }
            lock.unlock();

            Piece piece;
            piece.bytes.resize(size);
            auto read = state->reader->read(state->next, piece.bytes);
            bool whole = read && *read == size;
            std::unique_ptr<AssetReader> done_with;

            lock.lock();
            state->running = false;
            if (whole) state->next += size;
            if (state->closed || !whole) {
                give_back(*state, size);
                if (!whole && !state->closed) state->error = kUnreadable;
                done_with = finish(*state);
            } else {
                state->ready.push_back(std::move(piece));
                state->unread += size;
                if (state->next == state->end) {
                    state->filled = true;
                    done_with = finish(*state);
                } else if (state->unread < limits_.fill) {
                    want_fill(state);
                }
            }
            g_main_context_wakeup(state->context);
            readable_.notify_all();
            if (done_with) {
                // A reader's decoder goes without the lock held.
                lock.unlock();
                done_with.reset();
                lock.lock();
                work_.notify_all();
            }
        }
    }

    Limits limits_;
    mutable std::mutex mutex_;
    std::condition_variable work_;
    std::condition_variable readable_;
    std::deque<std::shared_ptr<StreamState>> queue_;
    std::size_t buffered_ = 0;
    std::size_t decoders_ = 0;
    std::size_t streams_ = 0;
    std::size_t most_buffered_ = 0;
    std::size_t most_decoders_ = 0;
    bool stopping_ = false;
    std::vector<std::thread> workers_;
};

namespace {

struct Link {
    std::shared_ptr<AssetStreams::Pool> pool;
    std::shared_ptr<StreamState> state;
};

} // namespace

extern "C" {

struct NalvoAssetStream {
    GInputStream parent;
    Link* link;
};

struct NalvoAssetStreamClass {
    GInputStreamClass parent_class;
};

static void nalvo_asset_stream_pollable_init(GPollableInputStreamInterface* iface);

G_DEFINE_TYPE_WITH_CODE(NalvoAssetStream, nalvo_asset_stream, G_TYPE_INPUT_STREAM,
                        G_IMPLEMENT_INTERFACE(G_TYPE_POLLABLE_INPUT_STREAM, nalvo_asset_stream_pollable_init))

} // extern "C"

namespace {

Link& link_of(gpointer stream) { return *reinterpret_cast<NalvoAssetStream*>(stream)->link; }

// The child source that makes a waiting read's source ready: it looks at the stream whenever the
// loop does, and a worker wakes the loop when it has decoded bytes.
struct ReadySource {
    GSource source;
    Link* link;  // a copy, for as long as the source lives
};

gboolean ready_prepare(GSource* source, gint* timeout) {
    *timeout = -1;
    auto& link = *reinterpret_cast<ReadySource*>(source)->link;
    return link.pool->is_readable(*link.state);
}

gboolean ready_check(GSource* source) {
    auto& link = *reinterpret_cast<ReadySource*>(source)->link;
    return link.pool->is_readable(*link.state);
}

// Its readiness makes the parent source dispatch; it has no callback of its own to call.
gboolean ready_dispatch(GSource*, GSourceFunc, gpointer) { return G_SOURCE_CONTINUE; }

void ready_finalize(GSource* source) { delete reinterpret_cast<ReadySource*>(source)->link; }

// The parent gives its child a dummy callback, which GLib sets only on a source that can take a
// closure.
gboolean ready_closure_callback(gpointer) { return G_SOURCE_CONTINUE; }

GSourceFuncs ready_funcs = {ready_prepare,          ready_check, ready_dispatch, ready_finalize,
                            ready_closure_callback, nullptr};

gssize stream_read_nonblocking(GPollableInputStream* stream, void* buffer, gsize count, GError** error) {
    auto& link = link_of(stream);
    return link.pool->take(link.state, buffer, count, error);
}

gboolean stream_can_poll(GPollableInputStream*) { return TRUE; }

gboolean stream_is_readable(GPollableInputStream* stream) {
    auto& link = link_of(stream);
    return link.pool->is_readable(*link.state);
}

GSource* stream_create_source(GPollableInputStream* stream, GCancellable* cancellable) {
    GSource* child = g_source_new(&ready_funcs, sizeof(ReadySource));
    reinterpret_cast<ReadySource*>(child)->link = new Link(link_of(stream));
    GSource* source = g_pollable_source_new_full(stream, child, cancellable);
    g_source_unref(child);
    return source;
}

gssize stream_read(GInputStream* stream, void* buffer, gsize count, GCancellable* cancellable, GError** error) {
    auto& link = link_of(stream);
    for (;;) {
        GError* local = nullptr;
        auto n = link.pool->take(link.state, buffer, count, &local);
        if (n >= 0 || !g_error_matches(local, G_IO_ERROR, G_IO_ERROR_WOULD_BLOCK)) {
            if (local) g_propagate_error(error, local);
            return n;
        }
        g_error_free(local);
        if (!link.pool->wait_readable(*link.state, cancellable)) {
            g_cancellable_set_error_if_cancelled(cancellable, error);
            return -1;
        }
    }
}

gboolean stream_close(GInputStream* stream, GCancellable*, GError**) {
    auto& link = link_of(stream);
    link.pool->close(link.state);
    return TRUE;
}

void stream_finalize(GObject* object) {
    auto* self = reinterpret_cast<NalvoAssetStream*>(object);
    // An unread stream that is dropped without a close lets go of its budget too.
    if (self->link) self->link->pool->close(self->link->state);
    delete self->link;
    self->link = nullptr;
    G_OBJECT_CLASS(nalvo_asset_stream_parent_class)->finalize(object);
}

} // namespace

extern "C" {

static void nalvo_asset_stream_class_init(NalvoAssetStreamClass* klass) {
    G_OBJECT_CLASS(klass)->finalize = stream_finalize;
    auto* stream_class = G_INPUT_STREAM_CLASS(klass);
    stream_class->read_fn = stream_read;
    stream_class->close_fn = stream_close;
}

static void nalvo_asset_stream_init(NalvoAssetStream* self) { self->link = nullptr; }

static void nalvo_asset_stream_pollable_init(GPollableInputStreamInterface* iface) {
    iface->can_poll = stream_can_poll;
    iface->is_readable = stream_is_readable;
    iface->create_source = stream_create_source;
    iface->read_nonblocking = stream_read_nonblocking;
}

} // extern "C"

AssetStreams::AssetStreams(Limits limits) : pool_(std::make_shared<Pool>(limits)) { pool_->start(); }

AssetStreams::~AssetStreams() { pool_->stop(); }

GInputStream* AssetStreams::open(std::unique_ptr<AssetReader> reader, std::uint64_t first, std::uint64_t count) {
    auto* stream = static_cast<NalvoAssetStream*>(g_object_new(nalvo_asset_stream_get_type(), nullptr));
    stream->link = new Link{pool_, pool_->add(std::move(reader), first, count)};
    return G_INPUT_STREAM(stream);
}

AssetStreams::Held AssetStreams::held() const { return pool_->held(); }

} // namespace platform::linux_desktop
