#pragma once
// The embedded web application: one Brotli stream per distinct file, looked up by key
// through an open-addressing hash table that the build generates.
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace nalvo::assets {

struct AssetEntry {
    std::string_view key;        // "/index.html"
    std::uint64_t offset;        // of the compressed stream in the blob
    std::uint64_t compressed;    // stream length
    std::uint64_t size;          // decompressed length
};

struct AssetTable {
    std::span<const AssetEntry> entries;
    std::span<const std::int32_t> slots;  // entry index per hash slot, -1 for empty
    const unsigned char* blob;
    std::size_t streams;                  // distinct streams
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
// Decompresses the whole stream of one entry into a new buffer.
std::optional<std::vector<std::uint8_t>> load_asset(const AssetTable& table, std::string_view key);
// Decompresses a stream; exposed for the asset benchmark.
std::optional<std::vector<std::uint8_t>> decompress_stream(const unsigned char* data, std::size_t compressed,
                                                           std::size_t size);

// The shipped web application (linked from the www asset library).
const AssetTable& nalvo_www();

} // namespace nalvo::assets
