#pragma once
// The app's files answered to the engine as streams that workers fill off the loop thread. The
// scheme handler answers at once; the engine then reads the answer a few kilobytes at a time on
// the loop, and each read copies bytes that a worker decoded ahead, a part of the file (a block)
// at a time. A large file so costs the loop no wait and the process no memory in the order of its
// size, however many pages read at once: the bytes decoded ahead are held to one budget across all
// streams, and the files that can only be decoded in order (large ones kept as one compressed
// stream) keep their decoders to a number of their own, while the other files go on around them.
#include <cstddef>
#include <cstdint>
#include <memory>

#include <gio/gio.h>

#include <platform/context.hpp>

namespace platform::linux_desktop {

class AssetStreams {
public:
    struct Limits {
        std::size_t workers = 2;
        std::size_t buffered = 32u << 20;  // bytes decoded ahead, across all streams
        std::size_t decoders = 4;          // streams that keep a decoder between reads, at once
        std::size_t fill = 1u << 20;       // most bytes a worker decodes for a stream at a time
    };
    AssetStreams() : AssetStreams(Limits{}) {}
    explicit AssetStreams(Limits limits);
    // Stops the workers; a stream still open fails its next read.
    ~AssetStreams();
    AssetStreams(const AssetStreams&) = delete;
    AssetStreams& operator=(const AssetStreams&) = delete;

    // A new stream (a full reference) of `count` bytes of the asset from `first`, which starts
    // reading ahead at once. Read it on the thread whose default main context is current here: that
    // context is woken when bytes arrive. Its reads fail with the reader's error text when the
    // asset cannot be read.
    GInputStream* open(std::unique_ptr<AssetReader> reader, std::uint64_t first, std::uint64_t count);

    // What the workers hold for the open streams now, and the most they have held at once.
    struct Held {
        std::size_t buffered = 0;  // bytes decoded ahead, or being decoded
        std::size_t decoders = 0;  // streams that keep a decoder
        std::size_t streams = 0;   // streams open
        std::size_t most_buffered = 0;
        std::size_t most_decoders = 0;
    };
    Held held() const;

    class Pool;

private:
    std::shared_ptr<Pool> pool_;
};

} // namespace platform::linux_desktop
