#include "assets/asset_table.hpp"

#include <algorithm>
#include <cstring>

#include <brotli/decode.h>
#include <sys/mman.h>
#include <unistd.h>

namespace nalvo::assets {

const AssetEntry* find_asset(const AssetTable& table, std::string_view key) {
    if (table.slots.empty()) return nullptr;
    auto mask = table.slots.size() - 1;
    for (auto slot = key_hash(key) & mask;; slot = (slot + 1) & mask) {
        auto index = table.slots[slot];
        if (index < 0) return nullptr;
        const auto& entry = table.entries[static_cast<std::size_t>(index)];
        if (entry.key == key) return &entry;
    }
}

namespace {

// Decodes a stream of exactly out.size() bytes into `out`.
bool decode_into(const unsigned char* data, std::size_t compressed, std::span<std::uint8_t> out) {
    std::size_t decoded = out.size();
    // An empty file still has a (tiny) stream; the output buffer may be empty.
    std::uint8_t dummy = 0;
    auto result = BrotliDecoderDecompress(compressed, data, &decoded, out.empty() ? &dummy : out.data());
    return result == BROTLI_DECODER_RESULT_SUCCESS && decoded == out.size();
}

} // namespace

std::optional<std::vector<std::uint8_t>> decompress_stream(const unsigned char* data, std::size_t compressed,
                                                           std::size_t size) {
    std::vector<std::uint8_t> out(size);
    if (!decode_into(data, compressed, out)) return std::nullopt;
    return out;
}

namespace {

std::uint64_t part_start(const AssetTable& table, const AssetEntry& entry, std::uint32_t index) {
    return entry.blocks == 0 ? 0 : std::uint64_t(index) * table.block_size;
}

std::uint64_t part_size(const AssetTable& table, const AssetEntry& entry, std::uint32_t index) {
    if (entry.blocks == 0) return entry.size;
    return std::min<std::uint64_t>(table.block_size, entry.size - part_start(table, entry, index));
}

// A read of a file's pages maps more than it touches: the kernel maps the pages around each fault,
// up to this much, aligned.
constexpr std::uintptr_t kFaultAround = 64 * 1024;

// The blob is the executable's read-only data: a part that was read need not stay mapped, or a
// video played to its end, or read in a thousand places, would leave its whole file in the
// process's memory. This lets go of every page a read of [data, data + size) may have mapped,
// those mapped around its faults included, but of no page outside the entry's own bytes, which
// belong to other files as well. Dropped pages are clean; a later read maps them again from the file.
void release(const AssetTable& table, const AssetEntry& entry, const unsigned char* data, std::size_t size) {
    static const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
    auto own_first = (reinterpret_cast<std::uintptr_t>(table.blob + entry.offset) + page - 1) & ~(page - 1);
    auto own_last = reinterpret_cast<std::uintptr_t>(table.blob + entry.offset + entry.compressed) & ~(page - 1);
    auto first = std::max(reinterpret_cast<std::uintptr_t>(data) & ~(kFaultAround - 1), own_first);
    auto last =
        std::min((reinterpret_cast<std::uintptr_t>(data) + size + kFaultAround - 1) & ~(kFaultAround - 1), own_last);
    if (last > first) (void)::madvise(reinterpret_cast<void*>(first), last - first, MADV_DONTNEED);
}

} // namespace

// The decoder of a large file kept as one stream, and where it stands.
struct EntryReader::Decoder {
    BrotliDecoderState* state = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
    const std::uint8_t* next_in;
    std::size_t avail_in;
    std::uint64_t at = 0;        // bytes of the file decoded so far
    std::size_t released = 0;    // bytes of the stream whose pages were let go
    std::vector<std::uint8_t> skipped;  // where the bytes before a read's offset go

    Decoder(const unsigned char* stream, std::size_t compressed) : next_in(stream), avail_in(compressed) {}
    ~Decoder() {
        if (state) BrotliDecoderDestroyInstance(state);
    }
    Decoder(const Decoder&) = delete;
    Decoder& operator=(const Decoder&) = delete;

    // Decodes up to out.size() more bytes of a file of `size` into `out`; false when the stream
    // is damaged, ends early or runs on past the file.
    bool decode(std::span<std::uint8_t> out, std::uint64_t size) {
        std::size_t done = 0;
        while (done < out.size()) {
            std::size_t avail_out = out.size() - done;
            std::uint8_t* next_out = out.data() + done;
            auto result = BrotliDecoderDecompressStream(state, &avail_in, &next_in, &avail_out, &next_out, nullptr);
            auto produced = out.size() - done - avail_out;
            done += produced;
            at += produced;
            if (result == BROTLI_DECODER_RESULT_ERROR || result == BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT) return false;
            if (result == BROTLI_DECODER_RESULT_SUCCESS && done < out.size()) return false;
            if (produced == 0 && done < out.size()) return false;  // no progress with room to write
        }
        if (at < size) return true;
        // The file is whole: its stream must end here.
        std::uint8_t extra = 0;
        std::size_t avail_out = 1;
        std::uint8_t* next_out = &extra;
        auto result = BrotliDecoderDecompressStream(state, &avail_in, &next_in, &avail_out, &next_out, nullptr);
        return result == BROTLI_DECODER_RESULT_SUCCESS && avail_out == 1;
    }
};

EntryReader::EntryReader(const AssetTable& table, const AssetEntry& entry) : table_(table), entry_(entry) {}

EntryReader::~EntryReader() = default;

std::uint64_t EntryReader::part_end(std::uint64_t offset) const {
    if (entry_.blocks == 0 || offset >= entry_.size) return entry_.size;
    return std::min<std::uint64_t>(entry_.size, (offset / table_.block_size + 1) * table_.block_size);
}

bool EntryReader::keeps_decoder() const {
    return entry_.blocks == 0 && table_.block_size != 0 && entry_.size > table_.block_size;
}

std::optional<std::vector<std::uint8_t>> load_entry(const AssetTable& table, const AssetEntry& entry) {
    if (entry.blocks == 0) return decompress_stream(table.blob + entry.offset, entry.compressed, entry.size);
    std::vector<std::uint8_t> out(entry.size);
    EntryReader reader(table, entry);
    auto read = reader.read(0, out);
    if (!read || *read != out.size()) return std::nullopt;
    return out;
}

std::optional<std::vector<std::uint8_t>> load_asset(const AssetTable& table, std::string_view key) {
    const auto* entry = find_asset(table, key);
    if (!entry) return std::nullopt;
    return load_entry(table, *entry);
}

const std::vector<std::uint8_t>* EntryReader::part(std::uint32_t index) {
    if (cached_index_ == index) return &cached_;
    cached_index_.reset();
    std::vector<std::uint8_t>().swap(cached_);
    auto size = part_size(table_, entry_, index);
    const unsigned char* stream = table_.blob + entry_.offset;
    std::size_t compressed = entry_.compressed;
    if (entry_.blocks != 0) {
        const auto& block = table_.blocks[entry_.first_block + index];
        stream = table_.blob + block.offset;
        compressed = block.length;
    }
    auto decoded = decompress_stream(stream, compressed, size);
    release(table_, entry_, stream, compressed);
    if (!decoded) return nullptr;
    cached_ = std::move(*decoded);
    cached_index_ = index;
    return &cached_;
}

std::optional<std::size_t> EntryReader::read_in_order(std::uint64_t offset, std::span<std::uint8_t> out) {
    const unsigned char* stream = table_.blob + entry_.offset;
    if (!decoder_ || offset < decoder_->at) {
        decoder_ = std::make_unique<Decoder>(stream, entry_.compressed);
        if (!decoder_->state) {
            decoder_.reset();
            return std::nullopt;
        }
    }
    auto& decoder = *decoder_;
    auto want = static_cast<std::size_t>(std::min<std::uint64_t>(out.size(), entry_.size - offset));
    bool decoded = true;
    while (decoded && decoder.at < offset) {
        decoder.skipped.resize(static_cast<std::size_t>(std::min<std::uint64_t>(offset - decoder.at, 64 * 1024)));
        decoded = decoder.decode(decoder.skipped, entry_.size);
    }
    std::vector<std::uint8_t>().swap(decoder.skipped);
    if (decoded) decoded = decoder.decode(out.first(want), entry_.size);
    // The stream's pages that the decoder has gone past are not read again by it.
    auto consumed = static_cast<std::size_t>(decoder.next_in - stream);
    if (consumed > decoder.released) {
        release(table_, entry_, stream + decoder.released, consumed - decoder.released);
        decoder.released = consumed;
    }
    if (!decoded || decoder.at == entry_.size) decoder_.reset();
    if (!decoded) return std::nullopt;
    return want;
}

std::optional<std::size_t> EntryReader::read(std::uint64_t offset, std::span<std::uint8_t> out) {
    if (offset >= entry_.size) return 0;
    if (keeps_decoder()) return read_in_order(offset, out);
    auto want = static_cast<std::size_t>(std::min<std::uint64_t>(out.size(), entry_.size - offset));
    std::size_t done = 0;
    while (done < want) {
        auto at = offset + done;
        auto index = entry_.blocks == 0 ? 0u : static_cast<std::uint32_t>(at / table_.block_size);
        auto within = at - part_start(table_, entry_, index);
        auto size = part_size(table_, entry_, index);
        auto count = static_cast<std::size_t>(std::min<std::uint64_t>(want - done, size - within));
        auto target = out.subspan(done, count);
        const AssetBlock* block = entry_.blocks != 0 ? &table_.blocks[entry_.first_block + index] : nullptr;
        if (block && block->stored) {
            const unsigned char* from = table_.blob + block->offset + within;
            std::memcpy(target.data(), from, count);
            release(table_, entry_, from, count);
        } else if (within == 0 && count == size && cached_index_ != index) {
            // The whole part is wanted: decoded where it goes, nothing kept.
            const unsigned char* stream = block ? table_.blob + block->offset : table_.blob + entry_.offset;
            std::size_t compressed = block ? block->length : entry_.compressed;
            bool decoded = decode_into(stream, compressed, target);
            release(table_, entry_, stream, compressed);
            if (!decoded) return std::nullopt;
        } else {
            const auto* bytes = part(index);
            if (!bytes) return std::nullopt;
            std::memcpy(target.data(), bytes->data() + within, count);
        }
        done += count;
    }
    return done;
}

} // namespace nalvo::assets
