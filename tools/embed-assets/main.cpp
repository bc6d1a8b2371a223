// Build-time asset embedder: walks a folder, compresses each distinct file once with Brotli
// (whole, or in blocks that decode on their own when it is larger than a block), checks every
// stream by decoding it, and writes the blob and the lookup table. Files and blocks are
// compressed in parallel, one thread per core unless --jobs says otherwise; the output does not
// depend on the number of threads.
//
//   nalvo-embed-assets [--jobs N] [--block-size N] <folder> <table-name> <out-dir>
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
#include <span>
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

// Large enough that a block's decode is a small part of a read, small enough that a reader's
// cache of one decoded block costs little: about 2 ms to decode here.
constexpr std::uint64_t kDefaultBlockSize = 1 << 20;
// A block's length in the blob is a 32-bit field.
constexpr std::uint64_t kMaxBlockSize = 1 << 30;

int die(const std::string& text) {
    std::fprintf(stderr, "nalvo-embed-assets: %s\n", text.c_str());
    return 1;
}

// One Brotli stream of a file's bytes, checked by decoding it; none when either step fails.
std::optional<std::vector<std::uint8_t>> compress_checked(std::span<const std::uint8_t> bytes) {
    std::vector<std::uint8_t> compressed(BrotliEncoderMaxCompressedSize(bytes.size()) + 64);
    std::size_t length = compressed.size();
    int quality = bytes.size() > (8u << 20) ? 9 : BROTLI_MAX_QUALITY;
    if (!BrotliEncoderCompress(quality, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, bytes.size(), bytes.data(), &length,
                               compressed.data()))
        return std::nullopt;
    compressed.resize(length);
    auto check = nalvo::assets::decompress_stream(compressed.data(), compressed.size(), bytes.size());
    if (!check || !std::equal(check->begin(), check->end(), bytes.begin(), bytes.end())) return std::nullopt;
    return compressed;
}

// Whether Brotli at its fastest saves less than 1/32 of the bytes: such a block (a part of a
// video, a sound, an image) is stored as it is and never worth its slowest quality.
bool barely_compresses(std::span<const std::uint8_t> bytes) {
    std::vector<std::uint8_t> compressed(BrotliEncoderMaxCompressedSize(bytes.size()) + 64);
    std::size_t length = compressed.size();
    if (!BrotliEncoderCompress(1, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, bytes.size(), bytes.data(), &length,
                               compressed.data()))
        return true;
    return length > bytes.size() - bytes.size() / 32;
}

// What one piece of a file became: a checked Brotli stream, or the bytes themselves.
struct Encoded {
    std::vector<std::uint8_t> bytes;
    bool stored = false;
};

// A piece of work: one file whole, or one block of it.
struct Piece {
    std::size_t content;
    std::uint64_t start;
    std::uint64_t length;
    bool block;
};

std::optional<Encoded> encode(const Piece& piece, const std::vector<std::uint8_t>& content) {
    std::span<const std::uint8_t> bytes(content.data() + piece.start, piece.length);
    if (piece.block && barely_compresses(bytes)) return Encoded{{bytes.begin(), bytes.end()}, true};
    auto compressed = compress_checked(bytes);
    if (!compressed) return std::nullopt;
    return Encoded{std::move(*compressed), false};
}

// Encodes every piece on `jobs` threads, the largest first so that no thread is left with a big
// one at the end. Result i belongs to pieces[i].
std::vector<std::optional<Encoded>> encode_all(const std::vector<Piece>& pieces,
                                               const std::vector<const std::vector<std::uint8_t>*>& contents,
                                               unsigned jobs) {
    std::vector<std::optional<Encoded>> results(pieces.size());
    std::vector<std::size_t> order(pieces.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t a, std::size_t b) { return pieces[a].length > pieces[b].length; });
    std::atomic<std::size_t> next{0};
    auto work = [&] {
        for (std::size_t n; (n = next.fetch_add(1)) < order.size();)
            results[order[n]] = encode(pieces[order[n]], *contents[pieces[order[n]].content]);
    };
    const unsigned threads = std::min<std::size_t>(std::max(jobs, 1u), std::max<std::size_t>(pieces.size(), 1));
    std::vector<std::jthread> pool;
    for (unsigned i = 1; i < threads; ++i) pool.emplace_back(work);
    work();
    return results;
}

// How each distinct file is kept: one stream, or blocks. A file larger than a block is first cut
// into blocks; it stays in blocks when they barely compress or cost at most 1/64 more than one
// stream does (a script that repeats itself across blocks compresses far better whole).
struct Layout {
    std::optional<Encoded> whole;
    std::vector<Encoded> blocks;
};

// None when a piece could not be encoded; `failed` is then its file's index.
std::optional<std::vector<Layout>> lay_out(const std::vector<const std::vector<std::uint8_t>*>& contents,
                                           std::uint64_t block_size, unsigned jobs, std::size_t& failed) {
    std::vector<Piece> pieces;
    for (std::size_t i = 0; i < contents.size(); ++i) {
        auto size = contents[i]->size();
        if (size <= block_size) {
            pieces.push_back({i, 0, size, false});
            continue;
        }
        for (std::uint64_t start = 0; start < size; start += block_size)
            pieces.push_back({i, start, std::min<std::uint64_t>(block_size, size - start), true});
    }
    auto encoded = encode_all(pieces, contents, jobs);
    std::vector<Layout> layouts(contents.size());
    std::vector<std::uint64_t> blocked(contents.size(), 0);
    for (std::size_t n = 0; n < pieces.size(); ++n) {
        auto& layout = layouts[pieces[n].content];
        if (!encoded[n]) {
            failed = pieces[n].content;
            return std::nullopt;
        }
        blocked[pieces[n].content] += encoded[n]->bytes.size();
        if (pieces[n].block) layout.blocks.push_back(std::move(*encoded[n]));
        else layout.whole = std::move(*encoded[n]);
    }
    std::vector<Piece> wholes;
    for (std::size_t i = 0; i < contents.size(); ++i)
        if (!layouts[i].blocks.empty() && blocked[i] * 100 < contents[i]->size() * 97)
            wholes.push_back({i, 0, contents[i]->size(), false});
    auto encoded_wholes = encode_all(wholes, contents, jobs);
    for (std::size_t n = 0; n < wholes.size(); ++n) {
        auto i = wholes[n].content;
        if (!encoded_wholes[n]) {
            failed = i;
            return std::nullopt;
        }
        auto whole = encoded_wholes[n]->bytes.size();
        if (blocked[i] > whole + whole / 64) {
            layouts[i].blocks.clear();
            layouts[i].whole = std::move(*encoded_wholes[n]);
        }
    }
    return layouts;
}

} // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    unsigned jobs = std::max(std::thread::hardware_concurrency(), 1u);
    std::uint64_t block_size = kDefaultBlockSize;
    while (args.size() >= 2 && (args[0] == "--jobs" || args[0] == "--block-size")) {
        auto value = std::strtoull(args[1].c_str(), nullptr, 10);
        if (value == 0) return die(args[0] + " needs a positive number");
        if (args[0] == "--jobs") jobs = static_cast<unsigned>(value);
        else if (value > kMaxBlockSize) return die("--block-size is at most " + std::to_string(kMaxBlockSize));
        else block_size = value;
        args.erase(args.begin(), args.begin() + 2);
    }
    if (args.size() != 3)
        return die("usage: nalvo-embed-assets [--jobs N] [--block-size N] <folder> <table-name> <out-dir>");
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
    std::size_t failed = 0;
    const auto layouts = lay_out(contents, block_size, jobs, failed);
    if (!layouts)
        return die("could not compress " + first_paths[failed]->string() + " into a stream that decodes to it");

    struct Stream {
        std::uint64_t offset, compressed, size;
        std::size_t first_block, blocks;
    };
    std::vector<Stream> streams;
    std::vector<nalvo::assets::AssetBlock> blocks;
    std::vector<std::uint8_t> blob;
    for (std::size_t i = 0; i < contents.size(); ++i) {
        const auto& layout = (*layouts)[i];
        Stream stream{blob.size(), 0, contents[i]->size(), blocks.size(), layout.blocks.size()};
        if (layout.whole) blob.insert(blob.end(), layout.whole->bytes.begin(), layout.whole->bytes.end());
        for (const auto& block : layout.blocks) {
            blocks.push_back({blob.size(), static_cast<std::uint32_t>(block.bytes.size()), block.stored});
            blob.insert(blob.end(), block.bytes.begin(), block.bytes.end());
        }
        stream.compressed = blob.size() - stream.offset;
        streams.push_back(stream);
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
              << stream.size << "u, " << stream.first_block << "u, " << stream.blocks << "u},\n";
    if (entries.empty()) table << "    {\"\", 0, 0, 0, 0, 0},\n";
    table << "};\nconstexpr AssetBlock kBlocks[] = {\n";
    for (const auto& block : blocks)
        table << "    {" << block.offset << "u, " << block.length << "u, " << (block.stored ? "true" : "false")
              << "},\n";
    if (blocks.empty()) table << "    {0, 0, false},\n";
    table << "};\nconstexpr std::int32_t kSlots[] = {";
    for (std::size_t i = 0; i < slots.size(); ++i) table << (i ? "," : "") << slots[i];
    table << "};\n}\n\nconst AssetTable& " << name
          << "() {\n    static const AssetTable table{std::span<const AssetEntry>(kEntries, " << entries.size()
          << "), kSlots, nalvo_assets_blob_" << name << ", " << streams.size()
          << ", std::span<const AssetBlock>(kBlocks, " << blocks.size() << "), " << block_size
          << "u};\n    return table;\n}\n}\n";
    if (!table) return die("could not write the table");
    return 0;
}
