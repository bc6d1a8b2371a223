#pragma once
// The embedded web application, looked up by key through an open-addressing hash table that the
// build generates. A file is one Brotli stream, or, when it is larger than the table's block size
// and blocks cost little against one stream (videos, sounds and other data that barely
// compresses), a run of blocks that each decode on their own, so that a range of it is read
// without decoding the rest. A block that Brotli does not shrink is stored as it is.
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace nalvo::assets {

struct AssetEntry {
    std::string_view key;        // "/index.html"
    std::uint64_t offset;        // of the stream, or of the first block, in the blob
    std::uint64_t compressed;    // bytes in the blob
    std::uint64_t size;          // decompressed length
    std::uint32_t first_block;   // index of the first block in the table's blocks
    std::uint32_t blocks;        // 0: one stream
};

// Block i of an entry holds bytes [i * block_size, (i + 1) * block_size) of the file.
struct AssetBlock {
    std::uint64_t offset;   // in the blob
    std::uint32_t length;   // bytes in the blob
    bool stored;            // the bytes themselves, not a Brotli stream
};

struct AssetTable {
    std::span<const AssetEntry> entries;
    std::span<const std::int32_t> slots;  // entry index per hash slot, -1 for empty
    // Read-only data of the program (the generator's .incbin): readers let go of the pages of
    // blocks they have read, which the system maps again from the file when they are read again.
    const unsigned char* blob;
    std::size_t streams;                  // distinct files
    std::span<const AssetBlock> blocks;
    std::uint32_t block_size;
};

// FNV-1a; the generator uses the same function.
constexpr std::uint64_t key_hash(std::string_view key) {
    std::uint64_t hash = 1469598103934665603ull;
    for (unsigned char c : key) {
        hash ^= c;
        hash *= 1099511628211ull;
    }
    return hash;
}

const AssetEntry* find_asset(const AssetTable& table, std::string_view key);
// Decompresses the whole file of one entry into a new buffer.
std::optional<std::vector<std::uint8_t>> load_asset(const AssetTable& table, std::string_view key);
std::optional<std::vector<std::uint8_t>> load_entry(const AssetTable& table, const AssetEntry& entry);
// Decompresses a stream; exposed for the asset benchmark.
std::optional<std::vector<std::uint8_t>> decompress_stream(const unsigned char* data, std::size_t compressed,
                                                           std::size_t size);

// Reads one entry in parts. It keeps at most one decoded block, or the whole file of an entry that
// is one stream no larger than a block, so reads that follow each other decode each block once; a
// read that covers a whole part decodes it straight into the caller's buffer and keeps nothing. An
// entry larger than a block that is one stream (it compresses far better whole) is decoded in order
// through a decoder kept between reads (a read before the decoder's place starts it again), so its
// memory is the decoder's window, never the file. Stored blocks are
// copied straight from the blob. Not for use from two threads at once.
class EntryReader {
public:
    EntryReader(const AssetTable& table, const AssetEntry& entry);
    ~EntryReader();
    EntryReader(const EntryReader&) = delete;
    EntryReader& operator=(const EntryReader&) = delete;
    std::uint64_t size() const { return entry_.size; }
    // Copies the bytes from `offset`, as many as fit in `out` and the file holds; the count, or
    // none when a stream does not decode.
    std::optional<std::size_t> read(std::uint64_t offset, std::span<std::uint8_t> out);
    // Where the part of the file that holds `offset` ends: a block's end, else the file's.
    std::uint64_t part_end(std::uint64_t offset) const;
    // Whether reads keep a decoder between them (a file larger than a block kept as one stream).
    bool keeps_decoder() const;

private:
    struct Decoder;
    // The decoded bytes of the entry's part `index` (the whole file when it is one stream).
    const std::vector<std::uint8_t>* part(std::uint32_t index);
    std::optional<std::size_t> read_in_order(std::uint64_t offset, std::span<std::uint8_t> out);

    const AssetTable& table_;
    const AssetEntry& entry_;
    std::optional<std::uint32_t> cached_index_;
    std::vector<std::uint8_t> cached_;
    std::unique_ptr<Decoder> decoder_;
};

// The shipped web application (linked from the www asset library).
const AssetTable& nalvo_www();

} // namespace nalvo::assets
