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

std::optional<std::vector<std::uint8_t>> decompress_stream(const unsigned char* data, std::size_t compressed,
                                                           std::size_t size) {
    std::vector<std::uint8_t> out(size);
    std::size_t decoded = size;
    // An empty file still has a (tiny) stream; the output buffer may be empty.
    std::uint8_t dummy = 0;
    auto result = BrotliDecoderDecompress(compressed, data, &decoded, size ? out.data() : &dummy);
    if (result != BROTLI_DECODER_RESULT_SUCCESS || decoded != size) return std::nullopt;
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

// The blob is the executable's read-only data: a block that was read need not stay mapped, or a
// video played to its end would leave its whole file in the process's memory. Dropped pages are
// clean; a later read maps them again from the file.
void release(const unsigned char* data, std::size_t size) {
    static const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
    auto first = (reinterpret_cast<std::uintptr_t>(data) + page - 1) & ~(page - 1);
    auto last = (reinterpret_cast<std::uintptr_t>(data) + size) & ~(page - 1);
    if (last > first) (void)::madvise(reinterpret_cast<void*>(first), last - first, MADV_DONTNEED);
}

} // namespace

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
    if (entry_.blocks == 0) {
        auto decoded = decompress_stream(table_.blob + entry_.offset, entry_.compressed, entry_.size);
        if (!decoded) return nullptr;
        cached_ = std::move(*decoded);
        cached_index_ = index;
        return &cached_;
    }
    const auto& block = table_.blocks[entry_.first_block + index];
    auto decoded = decompress_stream(table_.blob + block.offset, block.length, size);
    release(table_.blob + block.offset, block.length);
    if (!decoded) return nullptr;
    cached_ = std::move(*decoded);
    cached_index_ = index;
    return &cached_;
}

std::optional<std::size_t> EntryReader::read(std::uint64_t offset, std::span<std::uint8_t> out) {
    if (offset >= entry_.size) return 0;
    auto want = static_cast<std::size_t>(std::min<std::uint64_t>(out.size(), entry_.size - offset));
    std::size_t done = 0;
    while (done < want) {
        auto at = offset + done;
        auto index = entry_.blocks == 0 ? 0u : static_cast<std::uint32_t>(at / table_.block_size);
        auto within = at - part_start(table_, entry_, index);
        auto count =
            static_cast<std::size_t>(std::min<std::uint64_t>(want - done, part_size(table_, entry_, index) - within));
        const unsigned char* from = nullptr;
        if (entry_.blocks != 0 && table_.blocks[entry_.first_block + index].stored) {
            from = table_.blob + table_.blocks[entry_.first_block + index].offset + within;
        } else {
            const auto* bytes = part(index);
            if (!bytes) return std::nullopt;
            from = bytes->data() + within;
        }
        std::memcpy(out.data() + done, from, count);
        if (entry_.blocks != 0 && table_.blocks[entry_.first_block + index].stored) release(from, count);
        done += count;
    }
    return done;
}

} // namespace nalvo::assets
