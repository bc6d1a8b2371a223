#include "clipboard/png_reader.hpp"

#include <libdeflate.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "clipboard/deflate_rules.hpp"
#include "clipboard/rare_codecs.hpp"

namespace nalvo::clipboard {

namespace {

std::uint32_t be32(const std::uint8_t* p) {
    return std::uint32_t(p[0]) << 24 | std::uint32_t(p[1]) << 16 | std::uint32_t(p[2]) << 8 | p[3];
}

bool is_letter(std::uint8_t c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// Bytewise sums of the lanes of a and b, without carries between them.
template <class Lanes>
Lanes add_bytes(Lanes a, Lanes b) {
    constexpr Lanes kLow = static_cast<Lanes>(0x7F7F7F7F7F7F7F7Full), kHigh = static_cast<Lanes>(0x8080808080808080ull);
    return ((a & kLow) + (b & kLow)) ^ ((a ^ b) & kHigh);
}

// Sub on pixels of sizeof(Lanes) bytes, a pixel at a time rather than a byte.
template <class Lanes>
void undo_sub(std::uint8_t* out, const std::uint8_t* row, std::size_t stride) {
    Lanes left = 0;
    for (std::size_t x = 0; x < stride; x += sizeof(Lanes)) {
        Lanes here;
        std::memcpy(&here, row + x, sizeof here);
        left = add_bytes(here, left);
        std::memcpy(out + x, &left, sizeof left);
    }
}

// One row's filter undone from `row` into `out`, which may lie up to the row's start before it
// (rows move down over the filter bytes as they are undone): every byte is read before a byte
// at or after it is written. `prior` is the row above, already undone, or null for the first.
// False for a filter type PNG does not have.
bool unfilter(std::uint8_t* out, const std::uint8_t* row, const std::uint8_t* prior, std::size_t stride,
              std::size_t pixel_bytes, int type) {
    const std::size_t bpp = pixel_bytes;
    switch (type) {
    case 0: std::memmove(out, row, stride); return true;
    case 1:
        if (bpp == 4) {
            undo_sub<std::uint32_t>(out, row, stride);
        } else if (bpp == 8) {
            undo_sub<std::uint64_t>(out, row, stride);
        } else {
            for (std::size_t x = 0; x < stride; ++x)
                out[x] = static_cast<std::uint8_t>(row[x] + (x >= bpp ? out[x - bpp] : 0));
        }
        return true;
    case 2:
        for (std::size_t x = 0; x < stride; ++x) out[x] = static_cast<std::uint8_t>(row[x] + (prior ? prior[x] : 0));
        return true;
    case 3:
        for (std::size_t x = 0; x < stride; ++x) {
            unsigned left = x >= bpp ? out[x - bpp] : 0, up = prior ? prior[x] : 0;
            out[x] = static_cast<std::uint8_t>(row[x] + ((left + up) >> 1));
        }
        return true;
    case 4:
        for (std::size_t x = 0; x < stride; ++x) {
            int left = x >= bpp ? out[x - bpp] : 0, up = prior ? prior[x] : 0,
                corner = prior && x >= bpp ? prior[x - bpp] : 0;
            int estimate = left + up - corner;
            int to_left = std::abs(estimate - left), to_up = std::abs(estimate - up),
                to_corner = std::abs(estimate - corner);
            int predictor = to_left <= to_up && to_left <= to_corner ? left : to_up <= to_corner ? up : corner;
            out[x] = static_cast<std::uint8_t>(row[x] + predictor);
        }
        return true;
    default: return false;
    }
}

// From this size a stream's reading by zlib's rules has a thread of its own.
constexpr std::size_t kReadBesideFrom = 256 << 10;

struct Chunk {
    const std::uint8_t* data;
    std::uint32_t length;
};

} // namespace

std::optional<DecodedImage> read_plain_png(std::string_view bytes, const ImageLimits& limits) {
    const auto* p = reinterpret_cast<const std::uint8_t*>(bytes.data());
    const std::size_t size = bytes.size();
    if (size < 8 || std::memcmp(p, "\x89PNG\r\n\x1a\n", 8) != 0) return std::nullopt;
    // Every chunk whole, named in letters and with its CRC right; IHDR first, the IDATs in one
    // run, IEND at the end. Ancillary chunks other than tRNS change no pixel and are skipped,
    // as libpng is told to skip them.
    std::vector<Chunk> idats;
    const std::uint8_t* header = nullptr;
    bool after_idat = false, ended = false;
    for (std::size_t at = 8; !ended;) {
        if (size - at < 12) return std::nullopt;
        const std::uint32_t length = be32(p + at);
        if (length > 0x7FFFFFFF || size - at - 12 < length) return std::nullopt;
        const std::uint8_t* type = p + at + 4;
        for (int i = 0; i < 4; ++i)
            if (!is_letter(type[i])) return std::nullopt;
        if (libdeflate_crc32(0, type, 4 + std::size_t(length)) != be32(type + 4 + length)) return std::nullopt;
        const std::uint8_t* data = type + 4;
        const bool is_idat = std::memcmp(type, "IDAT", 4) == 0;
        if (!header) {
            if (std::memcmp(type, "IHDR", 4) != 0 || length != 13) return std::nullopt;
            header = data;
        } else if (is_idat) {
            if (after_idat) return std::nullopt;
            idats.push_back({data, length});
        } else {
            after_idat = !idats.empty();
            if (std::memcmp(type, "IEND", 4) == 0) {
                if (length != 0) return std::nullopt;
                ended = true;
            } else if (!(type[0] & 0x20) || std::memcmp(type, "tRNS", 4) == 0) {
                return std::nullopt;  // PLTE, another critical chunk, or transparency
            }
        }
        at += 12 + std::size_t(length);
    }
    if (idats.empty()) return std::nullopt;

    const std::uint32_t width = be32(header), height = be32(header + 4);
    const unsigned depth = header[8], colour = header[9];
    if (width == 0 || height == 0 || width > 0x7FFFFFFF || height > 0x7FFFFFFF) return std::nullopt;
    if ((depth != 8 && depth != 16) || header[10] != 0 || header[11] != 0 || header[12] != 0) return std::nullopt;
    static constexpr unsigned kChannels[] = {1, 0, 3, 0, 2, 0, 4};
    if (colour > 6 || kChannels[colour] == 0) return std::nullopt;
    DecodedImage image;
    image.width = width;
    image.height = height;
    image.channels = kChannels[colour];
    image.bit_depth = depth;
    const std::size_t pixel_bytes = image.channels * depth / 8;
    // Past a limit libpng gives the message.
    if (!check_image_limits(width, height, pixel_bytes, limits)) return std::nullopt;

    std::string joined;
    std::string_view stream(reinterpret_cast<const char*>(idats[0].data), idats[0].length);
    if (idats.size() > 1) {
        std::size_t total = 0;
        for (const auto& idat : idats) total += idat.length;
        joined.reserve(total);
        for (const auto& idat : idats) joined.append(reinterpret_cast<const char*>(idat.data), idat.length);
        stream = joined;
    }
    const std::size_t stride = std::size_t(width) * pixel_bytes, row = stride + 1;
    const std::size_t filtered = row * height;
    // The stream fills the buffer exactly or the file goes to libpng; no byte is left unwritten.
    image.pixels.resize_and_overwrite(filtered, [](char*, std::size_t n) { return n; });
    // libdeflate takes streams that zlib refuses, which libpng then refuses too: whether zlib
    // takes this one is read beside the inflation, which takes about as long, on a thread of
    // its own for a large stream.
    bool zlib_agrees = false;
    std::jthread beside;
    if (stream.size() >= kReadBesideFrom) {
        try {
            beside = std::jthread([&] { zlib_agrees = zlib_takes(stream, filtered); });
        } catch (const std::system_error&) {
            // No thread to spare: read after the inflation.
        }
    }
    libdeflate_decompressor* inflater = libdeflate_alloc_decompressor();
    if (!inflater) return std::nullopt;
    std::size_t used = 0, produced = 0;
    auto result = libdeflate_zlib_decompress_ex(inflater, stream.data(), stream.size(), image.pixels.data(), filtered,
                                                &used, &produced);
    libdeflate_free_decompressor(inflater);
    if (result != LIBDEFLATE_SUCCESS || used != stream.size() || produced != filtered) return std::nullopt;
    if (beside.joinable()) beside.join();
    else zlib_agrees = zlib_takes(stream, filtered);
    if (!zlib_agrees) return std::nullopt;
    std::string().swap(joined);

    // Rows are undone in order, each moved down over the filter bytes: row y ends up at
    // y * stride, which lies before where it was and behind the row above.
    auto* pixels = reinterpret_cast<std::uint8_t*>(image.pixels.data());
    for (std::size_t y = 0; y < height; ++y) {
        const std::uint8_t* source = pixels + y * row;
        std::uint8_t* target = pixels + y * stride;
        if (!unfilter(target, source + 1, y ? target - stride : nullptr, stride, pixel_bytes, source[0]))
            return std::nullopt;
    }
    image.pixels.resize(stride * height);
    return image;
}

} // namespace nalvo::clipboard
