// Build-time asset embedder: walks a folder, compresses each distinct file once with
// Brotli, checks every stream by decoding it, and writes the blob and the lookup table.
// Distinct files are compressed in parallel, one thread per core unless --jobs says otherwise;
// the output does not depend on the number of threads.
//
//   nalvo-embed-assets [--jobs N] <folder> <table-name> <out-dir>
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <brotli/decode.h>
#include <brotli/encode.h>

#include "assets/asset_table.hpp"

namespace fs = std::filesystem;

namespace {

std::vector<std::uint8_t> read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::string cpp_string(std::string_view text) {
    std::string out = "\"";
    for (unsigned char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20 || c >= 0x7f) {
            char escape[8];
            std::snprintf(escape, sizeof escape, "\\%03o", c);
            out += escape;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

int die(const std::string& text) {
    std::fprintf(stderr, "nalvo-embed-assets: %s\n", text.c_str());
    return 1;
}

// One Brotli stream of a file's bytes, checked by decoding it; none when either step fails.
std::optional<std::vector<std::uint8_t>> compress_checked(const std::vector<std::uint8_t>& bytes) {
    std::vector<std::uint8_t> compressed(BrotliEncoderMaxCompressedSize(bytes.size()) + 64);
    std::size_t length = compressed.size();
    int quality = bytes.size() > (8u << 20) ? 9 : BROTLI_MAX_QUALITY;
    if (!BrotliEncoderCompress(quality, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, bytes.size(), bytes.data(), &length,
                               compressed.data()))
        return std::nullopt;
    compressed.resize(length);
    auto check = nalvo::assets::decompress_stream(compressed.data(), compressed.size(), bytes.size());
    if (!check || *check != bytes) return std::nullopt;
    return compressed;
}

// Compresses every content on `jobs` threads, the largest first so that no thread is left with
// a big file at the end. Result i belongs to contents[i].
std::vector<std::optional<std::vector<std::uint8_t>>> compress_all(
    const std::vector<const std::vector<std::uint8_t>*>& contents, unsigned jobs) {
    std::vector<std::optional<std::vector<std::uint8_t>>> results(contents.size());
    std::vector<std::size_t> order(contents.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t a, std::size_t b) { return contents[a]->size() > contents[b]->size(); });
    std::atomic<std::size_t> next{0};
    auto work = [&] {
        for (std::size_t n; (n = next.fetch_add(1)) < order.size();)
            results[order[n]] = compress_checked(*contents[order[n]]);
    };
    const unsigned threads = std::min<std::size_t>(std::max(jobs, 1u), std::max<std::size_t>(contents.size(), 1));
    std::vector<std::jthread> pool;
    for (unsigned i = 1; i < threads; ++i) pool.emplace_back(work);
    work();
    return results;
}

} // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    unsigned jobs = std::max(std::thread::hardware_concurrency(), 1u);
    if (args.size() >= 2 && args[0] == "--jobs") {
        jobs = static_cast<unsigned>(std::strtoul(args[1].c_str(), nullptr, 10));
        if (jobs == 0) return die("--jobs needs a positive number");
        args.erase(args.begin(), args.begin() + 2);
    }
    if (args.size() != 3) return die("usage: nalvo-embed-assets [--jobs N] <folder> <table-name> <out-dir>");
    fs::path root = args[0];
    std::string name = args[1];
    fs::path out = args[2];
    fs::create_directories(out);

    std::vector<std::pair<std::string, fs::path>> files;
    for (const auto& item : fs::recursive_directory_iterator(root)) {
        if (!item.is_regular_file()) continue;
        auto relative = fs::relative(item.path(), root).generic_string();
        files.emplace_back("/" + relative, item.path());
    }
    std::sort(files.begin(), files.end());

    // Identical contents share one stream; streams are numbered in key order of their first file.
    std::map<std::vector<std::uint8_t>, std::size_t> distinct;
    std::vector<const std::vector<std::uint8_t>*> contents;
    std::vector<const fs::path*> first_paths;
    std::vector<std::size_t> stream_of_entry;
    for (const auto& [key, path] : files) {
        auto [found, added] = distinct.try_emplace(read_file(path), contents.size());
        if (added) {
            contents.push_back(&found->first);
            first_paths.push_back(&path);
        }
        stream_of_entry.push_back(found->second);
    }
    const auto compressed = compress_all(contents, jobs);

    struct Stream {
        std::uint64_t offset, compressed, size;
    };
    std::vector<Stream> streams;
    std::vector<std::uint8_t> blob;
    for (std::size_t i = 0; i < contents.size(); ++i) {
        if (!compressed[i])
            return die("could not compress " + first_paths[i]->string() + " into a stream that decodes to it");
        streams.push_back({blob.size(), compressed[i]->size(), contents[i]->size()});
        blob.insert(blob.end(), compressed[i]->begin(), compressed[i]->end());
    }
    std::vector<std::tuple<std::string, Stream>> entries;
    for (std::size_t i = 0; i < files.size(); ++i) entries.emplace_back(files[i].first, streams[stream_of_entry[i]]);

    std::size_t slot_count = 16;
    while (slot_count < entries.size() * 2) slot_count *= 2;
    std::vector<std::int32_t> slots(slot_count, -1);
    for (std::size_t i = 0; i < entries.size(); ++i) {
        auto slot = nalvo::assets::key_hash(std::get<0>(entries[i])) & (slot_count - 1);
        while (slots[slot] >= 0) slot = (slot + 1) & (slot_count - 1);
        slots[slot] = static_cast<std::int32_t>(i);
    }

    std::ofstream blob_out(out / "blob.bin", std::ios::binary | std::ios::trunc);
    blob_out.write(reinterpret_cast<const char*>(blob.data()), static_cast<std::streamsize>(blob.size()));
    if (!blob_out) return die("could not write the blob");

    std::ofstream table(out / "table.cpp", std::ios::trunc);
    table << "// Generated by nalvo-embed-assets from " << root.generic_string() << "\n";
    table << "#include \"assets/asset_table.hpp\"\n\nextern \"C\" const unsigned char nalvo_assets_blob_" << name
          << "[];\n\n";
    table << "namespace nalvo::assets {\nnamespace {\nconstexpr AssetEntry kEntries[] = {\n";
    for (const auto& [key, stream] : entries)
        table << "    {" << cpp_string(key) << ", " << stream.offset << "u, " << stream.compressed << "u, "
              << stream.size << "u},\n";
    if (entries.empty()) table << "    {\"\", 0, 0, 0},\n";
    table << "};\nconstexpr std::int32_t kSlots[] = {";
    for (std::size_t i = 0; i < slots.size(); ++i) table << (i ? "," : "") << slots[i];
    table << "};\n}\n\nconst AssetTable& " << name
          << "() {\n    static const AssetTable table{std::span<const AssetEntry>(kEntries, " << entries.size()
          << "), kSlots, nalvo_assets_blob_" << name << ", " << streams.size() << "};\n    return table;\n}\n}\n";
    if (!table) return die("could not write the table");
    return 0;
}
