#include "assets/asset_table.hpp"

#include <brotli/decode.h>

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

std::optional<std::vector<std::uint8_t>> load_asset(const AssetTable& table, std::string_view key) {
    const auto* entry = find_asset(table, key);
    if (!entry) return std::nullopt;
    return decompress_stream(table.blob + entry->offset, entry->compressed, entry->size);
}

} // namespace nalvo::assets
