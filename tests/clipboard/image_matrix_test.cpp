// Every layout of every format the clipboard decodes, compared pixel by pixel with an
// independent decoder (ImageMagick's convert, installed by the set-up script). The images are
// written by convert from one generated picture, or, for layouts convert cannot write, by the
// small writers below; the reference is convert's own reading of the same file as unassociated
// RGBA, which is what the decoder must answer.
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <vector>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <tiffio.h>
#include <unistd.h>

#include "clipboard/image_codec.hpp"
#include "support/file_bytes.hpp"

extern char** environ;

namespace nalvo::clipboard {
namespace {

namespace fs = std::filesystem;

constexpr std::uint32_t kWidth = 37, kHeight = 23;

using test_support::file_bytes;

void write_file(const fs::path& path, std::string_view bytes) {
    std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Runs convert with `args`; its diagnostics land in `log`. One thread and a time limit keep it
// from crowding a shared machine or hanging a run.
bool run_convert(const std::vector<std::string>& args, const fs::path& log) {
    std::vector<std::string> argv{"convert", "-limit", "thread", "1", "-limit", "time", "60"};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> pointers;
    for (auto& arg : argv) pointers.push_back(arg.data());
    pointers.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    pid_t pid = -1;
    int spawned = posix_spawnp(&pid, "convert", &actions, nullptr, pointers.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) return false;
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// The picture every layout is made from: 16-bit RGBA with smooth ramps, a hash-like blue and
// alpha that takes 0, 65535 and values between.
std::array<std::uint16_t, 4> source_pixel(std::uint32_t x, std::uint32_t y) {
    auto r = static_cast<std::uint16_t>(x * 65535 / (kWidth - 1));
    auto g = static_cast<std::uint16_t>(y * 65535 / (kHeight - 1));
    auto b = static_cast<std::uint16_t>(((x * 7 + y * 11) * 1181 + x * y * 313) % 65536);
    std::uint16_t a = (x + 2 * y) % 9 == 0 ? 0
                      : x % 5 == 0         ? 65535
                                           : static_cast<std::uint16_t>((x * y * 977 + 4000) % 65536);
    return {r, g, b, a};
}

DecodedImage source_image() {
    DecodedImage image{kWidth, kHeight, 4, 16, {}};
    for (std::uint32_t y = 0; y < kHeight; ++y)
        for (std::uint32_t x = 0; x < kWidth; ++x)
            for (auto v : source_pixel(x, y)) {
                image.pixels += static_cast<char>(v >> 8);
                image.pixels += static_cast<char>(v & 0xFF);
            }
    return image;
}

// ---- Writers for layouts convert cannot produce ----

void put_le(std::string& s, std::uint64_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) s += static_cast<char>(v >> (8 * i));
}

// A BMP file: 14-byte file header, an info header of `header` bytes (the masks inside it when
// it is 56 bytes or more, but for OS/2 2.x's 64), masks after a 40-byte header for
// BI_BITFIELDS, then the colour table (entries of `entry` bytes) and the rows. A 12-byte header
// is OS/2 1.x's, with 16-bit sizes.
std::string bmp_file(std::uint32_t width, std::int32_t height, unsigned bits, std::uint32_t compression,
                     std::uint32_t header, const std::array<std::uint32_t, 4>& masks,
                     const std::vector<std::uint32_t>& palette, const std::string& rows, int entry = 4) {
    const bool core = header == 12;
    std::string info;
    put_le(info, header, 4);
    put_le(info, width, core ? 2 : 4);
    put_le(info, static_cast<std::uint32_t>(height), core ? 2 : 4);
    put_le(info, 1, 2);
    put_le(info, bits, 2);
    if (!core) {
        put_le(info, compression, 4);
        put_le(info, rows.size(), 4);
        put_le(info, 2835, 4);
        put_le(info, 2835, 4);
        put_le(info, palette.size(), 4);
        put_le(info, 0, 4);
    }
    std::string after;
    if (header >= 56 && header != 64) {
        for (auto m : masks) put_le(info, m, 4);
    } else if (compression == 3) {
        for (int i = 0; i < 3; ++i) put_le(after, masks[i], 4);
    }
    info.resize(header, '\0');
    if (header >= 108) info.replace(56, 4, "BGRs");
    for (auto colour : palette) put_le(after, colour, entry);
    std::string file = "BM";
    put_le(file, 14 + info.size() + after.size() + rows.size(), 4);
    put_le(file, 0, 4);
    put_le(file, 14 + info.size() + after.size(), 4);
    return file + info + after + rows;
}

std::array<std::uint8_t, 4> source_rgba8(std::uint32_t x, std::uint32_t y) {
    auto p = source_pixel(x, y);
    return {static_cast<std::uint8_t>(p[0] >> 8), static_cast<std::uint8_t>(p[1] >> 8),
            static_cast<std::uint8_t>(p[2] >> 8), static_cast<std::uint8_t>(p[3] >> 8)};
}

// Direct colour through masks (red, green, blue, alpha), rows bottom-up unless top_down.
std::string masked_bmp(unsigned bits, std::uint32_t header, const std::array<std::uint32_t, 4>& masks,
                       std::uint32_t compression = 3, bool top_down = false) {
    auto pack = [&](std::uint8_t v, std::uint32_t mask) -> std::uint32_t {
        if (!mask) return 0;
        unsigned shift = static_cast<unsigned>(__builtin_ctz(mask));
        std::uint32_t max = mask >> shift;
        return ((v * max + 127) / 255) << shift;
    };
    std::string rows;
    std::size_t stride = (kWidth * bits / 8 + 3) / 4 * 4;
    for (std::uint32_t r = 0; r < kHeight; ++r) {
        std::uint32_t y = top_down ? r : kHeight - 1 - r;
        std::string row;
        for (std::uint32_t x = 0; x < kWidth; ++x) {
            auto p = source_rgba8(x, y);
            std::uint32_t v = pack(p[0], masks[0]) | pack(p[1], masks[1]) | pack(p[2], masks[2]) | pack(p[3], masks[3]);
            put_le(row, v, static_cast<int>(bits / 8));
        }
        row.resize(stride, '\0');
        rows += row;
    }
    return bmp_file(kWidth, top_down ? -std::int32_t(kHeight) : std::int32_t(kHeight), bits, compression, header, masks,
                    {}, rows);
}

// A palette of `count` colours drawn from the picture, and an index for each pixel with runs
// of equal indices (for the encoded runs) and stretches of changing ones (absolute runs).
std::vector<std::uint32_t> palette_of(unsigned count) {
    std::vector<std::uint32_t> palette;
    for (unsigned i = 0; i < count; ++i) {
        auto p = source_rgba8(i * 5 % kWidth, i * 3 % kHeight);
        palette.push_back(std::uint32_t(p[2]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[0]) << 16);
    }
    return palette;
}

unsigned palette_index(std::uint32_t x, std::uint32_t y, unsigned count) {
    if (x < kWidth / 2) return (x / 5 + y) % count;
    return (x * 3 + y * 7) % count;
}

// Run-length encoding of 8 (RLE8) or 4 bits (RLE4) a pixel. With `delta`, the row (in file
// order) and column where a delta escape skips 3 pixels right and 1 row on.
std::string rle_rows(unsigned bits, unsigned count, std::optional<std::pair<std::uint32_t, std::uint32_t>> delta) {
    std::string out;
    auto index = [&](std::uint32_t x, std::uint32_t r) { return palette_index(x, kHeight - 1 - r, count); };
    std::uint32_t r = 0, x = 0;
    while (r < kHeight) {
        if (delta && r == delta->first && x == delta->second) {
            out += std::string("\0\x02\x03\x01", 4);
            r += 1;
            x += 3;
            continue;
        }
        if (x >= kWidth) {
            ++r;
            x = 0;
            out += r == kHeight ? std::string("\0\x01", 2) : std::string("\0\0", 2);
            continue;
        }
        std::uint32_t end = delta && r == delta->first && delta->second > x ? delta->second : kWidth;
        std::uint32_t run = 1;
        while (x + run < end && run < 255 && index(x + run, r) == index(x, r)) ++run;
        if (run >= 3 || end - x < 3) {
            run = std::min<std::uint32_t>(run, end - x);
            out += static_cast<char>(run);
            unsigned v = index(x, r);
            out += static_cast<char>(bits == 4 ? (v << 4 | v) : v);
            x += run;
            continue;
        }
        // An absolute stretch up to where a run of three starts, the row's end or the delta.
        std::uint32_t length = 0;
        while (x + length < end && length < 255 &&
               !(x + length + 2 < end && index(x + length, r) == index(x + length + 1, r) &&
                 index(x + length, r) == index(x + length + 2, r)))
            ++length;
        if (length < 3) length = std::min<std::uint32_t>(3, end - x);
        std::string data;
        for (std::uint32_t i = 0; i < length; ++i) {
            unsigned v = index(x + i, r);
            if (bits == 8) data += static_cast<char>(v);
            else if (i % 2 == 0) data += static_cast<char>(v << 4);
            else data.back() = static_cast<char>(data.back() | v);
        }
        if (data.size() % 2) data += '\0';
        out += '\0';
        out += static_cast<char>(length);
        out += data;
        x += length;
    }
    if (!out.ends_with(std::string("\0\x01", 2))) out += std::string("\0\x01", 2);
    return out;
}

std::string rle_bmp(unsigned bits, std::optional<std::pair<std::uint32_t, std::uint32_t>> delta = std::nullopt) {
    unsigned count = bits == 4 ? 16 : 40;
    return bmp_file(kWidth, kHeight, bits, bits == 4 ? 2 : 1, 40, {}, palette_of(count), rle_rows(bits, count, delta));
}

// Uncompressed indices of 1, 4 or 8 bits (40 colours), most significant bits first.
std::string indexed_bmp(unsigned bits, std::uint32_t header = 40, int entry = 4) {
    unsigned count = bits == 8 ? 40 : 1u << bits;
    std::size_t stride = (kWidth * bits + 31) / 32 * 4;
    std::string rows;
    for (std::uint32_t r = 0; r < kHeight; ++r) {
        std::string row(stride, '\0');
        for (std::uint32_t x = 0; x < kWidth; ++x) {
            unsigned bit = x * bits;
            row[bit / 8] =
                static_cast<char>(row[bit / 8] | palette_index(x, kHeight - 1 - r, count) << (8 - bits - bit % 8));
        }
        rows += row;
    }
    return bmp_file(kWidth, kHeight, bits, 0, header, {}, palette_of(count), rows, entry);
}

// Samples marked signed, which only the library's RGBA conversion reads (as unsigned, as
// convert does): grey and alpha (2 samples) or RGBA (4), the colour premultiplied when
// `associated`.
std::string signed_tiff(const fs::path& dir, unsigned samples, bool associated) {
    auto path = dir / "signed.tiff";
    TIFF* tiff = TIFFOpen(path.c_str(), "w");
    if (!tiff) return {};
    TIFFSetField(tiff, TIFFTAG_IMAGEWIDTH, kWidth);
    TIFFSetField(tiff, TIFFTAG_IMAGELENGTH, kHeight);
    TIFFSetField(tiff, TIFFTAG_SAMPLESPERPIXEL, samples);
    TIFFSetField(tiff, TIFFTAG_BITSPERSAMPLE, 8);
    TIFFSetField(tiff, TIFFTAG_SAMPLEFORMAT, SAMPLEFORMAT_INT);
    TIFFSetField(tiff, TIFFTAG_PHOTOMETRIC, samples == 4 ? PHOTOMETRIC_RGB : PHOTOMETRIC_MINISBLACK);
    TIFFSetField(tiff, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    std::uint16_t extra = associated ? EXTRASAMPLE_ASSOCALPHA : EXTRASAMPLE_UNASSALPHA;
    TIFFSetField(tiff, TIFFTAG_EXTRASAMPLES, 1, &extra);
    for (std::uint32_t y = 0; y < kHeight; ++y) {
        std::string row;
        for (std::uint32_t x = 0; x < kWidth; ++x) {
            auto p = source_rgba8(x, y);
            if (associated)
                for (int c = 0; c < 3; ++c) p[c] = static_cast<std::uint8_t>((p[c] * p[3] + 127) / 255);
            if (samples == 4) row.append(reinterpret_cast<const char*>(p.data()), 4);
            else row += {static_cast<char>(p[1]), static_cast<char>(p[3])};
        }
        TIFFWriteScanline(tiff, row.data(), y, 0);
    }
    TIFFClose(tiff);
    return file_bytes(path);
}

// Bilevel rows in one CCITT group 4 strip, white at zero (as fax writers store them); convert
// takes most of a second to make a picture bilevel.
std::string fax_tiff(const fs::path& dir) {
    auto path = dir / "fax-writer.tiff";
    TIFF* tiff = TIFFOpen(path.c_str(), "w");
    if (!tiff) return {};
    TIFFSetField(tiff, TIFFTAG_IMAGEWIDTH, kWidth);
    TIFFSetField(tiff, TIFFTAG_IMAGELENGTH, kHeight);
    TIFFSetField(tiff, TIFFTAG_SAMPLESPERPIXEL, 1);
    TIFFSetField(tiff, TIFFTAG_BITSPERSAMPLE, 1);
    TIFFSetField(tiff, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISWHITE);
    TIFFSetField(tiff, TIFFTAG_COMPRESSION, COMPRESSION_CCITTFAX4);
    TIFFSetField(tiff, TIFFTAG_ROWSPERSTRIP, kHeight);
    for (std::uint32_t y = 0; y < kHeight; ++y) {
        std::string row((kWidth + 7) / 8, '\0');
        for (std::uint32_t x = 0; x < kWidth; ++x)
            if (palette_index(x, y, 2)) row[x / 8] = static_cast<char>(row[x / 8] | 0x80 >> x % 8);
        TIFFWriteScanline(tiff, row.data(), y, 0);
    }
    TIFFClose(tiff);
    return file_bytes(path);
}

// The place, size and value of a directory entry's one inline number in a little-endian TIFF
// (as convert writes them here).
struct TiffNumber {
    std::size_t at;
    int bytes;
    std::uint32_t value;
};

std::optional<TiffNumber> tiff_number(std::string_view tiff, std::uint16_t tag) {
    auto read = [&](std::size_t at, int n) {
        std::uint32_t v = 0;
        for (int i = 0; i < n; ++i) v |= std::uint32_t(static_cast<std::uint8_t>(tiff[at + i])) << (8 * i);
        return v;
    };
    if (tiff.size() < 8 || !tiff.starts_with("II")) return std::nullopt;
    std::size_t directory = read(4, 4);
    if (directory + 2 > tiff.size()) return std::nullopt;
    for (std::uint32_t i = 0, n = read(directory, 2); i < n && directory + 2 + 12 * (i + 1) <= tiff.size(); ++i) {
        std::size_t entry = directory + 2 + 12 * i;
        std::uint32_t type = read(entry + 2, 2);
        if (read(entry, 2) != tag || read(entry + 4, 4) != 1 || (type != 3 && type != 4)) continue;
        int bytes = type == 3 ? 2 : 4;
        return TiffNumber{entry + 8, bytes, read(entry + 8, bytes)};
    }
    return std::nullopt;
}

// An animated WebP whose frames are the payloads of stills that convert wrote.
std::string riff_chunk(std::string_view type, std::string_view payload) {
    std::string out(type);
    put_le(out, payload.size(), 4);
    out += payload;
    if (payload.size() % 2) out += '\0';
    return out;
}

// The payload chunks of a still WebP (VP8L, or ALPH and VP8).
std::string frame_chunks(std::string_view still) {
    std::string out;
    for (std::size_t at = 12; at + 8 <= still.size();) {
        std::uint32_t size = static_cast<std::uint8_t>(still[at + 4]) | static_cast<std::uint8_t>(still[at + 5]) << 8 |
                             static_cast<std::uint8_t>(still[at + 6]) << 16 |
                             static_cast<std::uint32_t>(static_cast<std::uint8_t>(still[at + 7])) << 24;
        std::string_view type = still.substr(at, 4);
        if (type == "VP8L" || type == "VP8 " || type == "ALPH") out += still.substr(at, 8 + size + size % 2);
        at += 8 + size + size % 2;
    }
    return out;
}

std::string animated_webp(
    std::uint32_t width, std::uint32_t height,
    const std::vector<std::tuple<std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t, std::string>>& frames) {
    std::string vp8x;
    put_le(vp8x, 0x12, 4);  // animation and alpha
    put_le(vp8x, width - 1, 3);
    put_le(vp8x, height - 1, 3);
    std::string anim;
    put_le(anim, 0xFF0000FF, 4);  // an opaque background colour, which a decoder ignores
    put_le(anim, 0, 2);
    std::string body = "WEBP" + riff_chunk("VP8X", vp8x) + riff_chunk("ANIM", anim);
    for (const auto& [x, y, w, h, chunks] : frames) {
        std::string frame;
        put_le(frame, x / 2, 3);
        put_le(frame, y / 2, 3);
        put_le(frame, w - 1, 3);
        put_le(frame, h - 1, 3);
        put_le(frame, 100, 3);
        frame += '\0';
        body += riff_chunk("ANMF", frame + chunks);
    }
    std::string file = "RIFF";
    put_le(file, body.size(), 4);
    return file + body;
}

// ---- The matrix ----

using Options = std::vector<std::string>;
using Writer = std::function<std::string(const fs::path&)>;

struct Layout {
    const char* name;
    const char* file;  // its name in the work folder
    // convert writes it from a source picture with these options, or `own` writes it
    const char* source;
    Options convert_options;
    Writer own;
    unsigned depth;                // of the reference: 8, or 16 where the image keeps 16 bits
    int tolerance;                 // 0 for lossless layouts
    unsigned channels, bit_depth;  // the decoded layout
    // The bits of red, green, blue and alpha of a BMP whose masks convert widens to 8 bits
    // otherwise than by repeating the bits (see widened_reference).
    std::array<int, 4> mask_bits{};
};

// The direct-colour picture, and an opaque 8-bit palette picture from which convert writes the
// palette layouts without quantizing (which costs it most of a second each time).
constexpr const char* kPicture = "picture.png";
constexpr const char* kPalette = "palette8.bmp";

const std::vector<Layout>& layouts() {
    static const std::vector<Layout> all = [] {
        std::vector<Layout> l;
        auto im = [&](const char* name, const char* file, const char* source, Options options, unsigned depth,
                      int tolerance, unsigned channels, unsigned bits) {
            l.push_back({name, file, source, std::move(options), nullptr, depth, tolerance, channels, bits});
        };
        auto pic = [&](const char* name, const char* file, Options options, unsigned depth, int tolerance,
                       unsigned channels) {
            im(name, file, kPicture, std::move(options), depth, tolerance, channels, depth);
        };
        auto own = [&](const char* name, const char* file, unsigned channels, Writer writer) {
            l.push_back({name, file, nullptr, {}, std::move(writer), 8, 0, channels, 8});
        };
        auto widened = [&](std::array<int, 4> bits) { l.back().mask_bits = bits; };
        // PNG
        pic("PNG RGBA", "rgba.png", {"-depth", "8", "PNG32:"}, 8, 0, 4);
        pic("PNG RGB", "rgb.png", {"-alpha", "off", "-depth", "8", "PNG24:"}, 8, 0, 3);
        pic("PNG 16-bit RGBA", "rgba16.png", {"PNG64:"}, 16, 0, 4);
        pic("PNG 16-bit grey", "grey16.png", {"-alpha", "off", "-type", "Grayscale", "-depth", "16"}, 16, 0, 1);
        pic("PNG grey", "grey.png", {"-alpha", "off", "-type", "Grayscale", "-depth", "8"}, 8, 0, 1);
        pic("PNG grey and alpha", "greya.png", {"-type", "GrayscaleAlpha", "-depth", "8"}, 8, 0, 2);
        pic("PNG interlaced", "interlaced.png", {"-depth", "8", "-interlace", "PNG", "PNG32:"}, 8, 0, 4);
        im("PNG palette", "palette.png", kPalette, {"PNG8:"}, 8, 0, 3, 8);
        // JPEG
        pic("JPEG RGB", "rgb.jpg", {"-alpha", "off", "-quality", "90"}, 8, 1, 3);
        pic("JPEG grey", "grey.jpg", {"-alpha", "off", "-type", "Grayscale"}, 8, 1, 1);
        pic("JPEG progressive", "progressive.jpg", {"-alpha", "off", "-interlace", "JPEG"}, 8, 1, 3);
        // CMYK samples are exact; only their product is rounded, as the reference rounds it.
        pic("JPEG CMYK", "cmyk.jpg", {"-alpha", "off", "-colorspace", "CMYK"}, 8, 0, 3);
        // GIF (one with transparency, which convert quantizes for)
        pic("GIF with transparency", "transparent.gif", {"-colors", "30"}, 8, 0, 4);
        im("GIF", "still.gif", kPalette, {}, 8, 0, 4, 8);
        im("GIF interlaced", "interlaced.gif", kPalette, {"-interlace", "GIF"}, 8, 0, 4, 8);
        im("GIF animated, first frame", "anim.gif", kPalette, {"(", "+clone", "-negate", ")", "-loop", "0"}, 8, 0, 4,
           8);
        // WebP
        pic("WebP lossless", "lossless.webp", {"-define", "webp:lossless=true", "-define", "webp:exact=true"}, 8, 0, 4);
        pic("WebP lossy", "lossy.webp", {"-alpha", "off", "-quality", "80"}, 8, 0, 3);
        pic("WebP lossy with alpha", "lossya.webp", {"-quality", "80"}, 8, 0, 4);
        pic("WebP animated, first frame", "anim.webp",
            {"(", "+clone", "-negate", ")", "-define", "webp:lossless=true", "-loop", "0"}, 8, 0, 4);
        own("WebP animated, lossy frames with alpha", "anim-lossy.webp", 4, [](const fs::path& dir) {
            auto frame = frame_chunks(file_bytes(dir / "lossya.webp"));
            if (frame.empty()) return std::string();
            return animated_webp(kWidth, kHeight, {{0, 0, kWidth, kHeight, frame}, {0, 0, kWidth, kHeight, frame}});
        });
        // TIFF
        pic("TIFF RGB", "rgb.tiff", {"-alpha", "off", "-depth", "8", "-compress", "none"}, 8, 0, 3);
        pic("TIFF RGBA unassociated", "rgba.tiff", {"-depth", "8", "-compress", "none"}, 8, 0, 4);
        // Taking premultiplied colour back rounds to the nearest value; convert's 8-bit reading
        // of it truncates (through its 16-bit samples), so these may differ by one.
        pic("TIFF RGBA associated", "assoc.tiff",
            {"-depth", "8", "-compress", "none", "-define", "tiff:alpha=associated"}, 8, 1, 4);
        pic("TIFF 16-bit RGBA unassociated", "rgba16.tiff", {"-depth", "16", "-compress", "none"}, 16, 0, 4);
        pic("TIFF 16-bit RGBA associated", "assoc16.tiff",
            {"-depth", "16", "-compress", "none", "-define", "tiff:alpha=associated"}, 16, 1, 4);
        pic("TIFF 16-bit RGB big-endian", "rgb16be.tiff",
            {"-alpha", "off", "-depth", "16", "-endian", "MSB", "-compress", "none"}, 16, 0, 3);
        pic("TIFF planar RGBA", "planar.tiff", {"-depth", "8", "-compress", "none", "-interlace", "plane"}, 8, 0, 4);
        pic("TIFF planar 16-bit RGBA associated", "planar16.tiff",
            {"-depth", "16", "-compress", "none", "-interlace", "plane", "-define", "tiff:alpha=associated"}, 16, 1, 4);
        pic("TIFF tiled RGB, uncompressed", "tiled-rgb.tiff",
            {"-alpha", "off", "-depth", "8", "-compress", "none", "-define", "tiff:tile-geometry=16x16"}, 8, 0, 3);
        pic("TIFF tiled RGBA, LZW", "tiled.tiff",
            {"-depth", "8", "-compress", "lzw", "-define", "tiff:tile-geometry=16x16"}, 8, 0, 4);
        pic("TIFF tiled 16-bit RGBA, uncompressed", "tiled16.tiff",
            {"-depth", "16", "-compress", "none", "-define", "tiff:tile-geometry=16x16"}, 16, 0, 4);
        pic("TIFF LZW RGBA associated", "lzw.tiff",
            {"-depth", "8", "-compress", "lzw", "-define", "tiff:alpha=associated"}, 8, 1, 4);
        pic("TIFF LZW with predictor", "predictor.tiff",
            {"-depth", "8", "-compress", "lzw", "-define", "tiff:predictor=2"}, 8, 0, 4);
        pic("TIFF Deflate 16-bit", "zip16.tiff", {"-depth", "16", "-compress", "zip"}, 16, 0, 4);
        pic("TIFF PackBits", "packbits.tiff", {"-depth", "8", "-compress", "rle"}, 8, 0, 4);
        pic("TIFF grey", "grey.tiff", {"-alpha", "off", "-type", "Grayscale", "-depth", "8", "-compress", "none"}, 8, 0,
            1);
        pic("TIFF 16-bit grey", "grey16.tiff",
            {"-alpha", "off", "-type", "Grayscale", "-depth", "16", "-compress", "none"}, 16, 0, 1);
        pic("TIFF grey and alpha", "greya.tiff", {"-type", "GrayscaleAlpha", "-depth", "8", "-compress", "none"}, 8, 0,
            2);
        pic("TIFF 16-bit grey and alpha, planar", "greya16.tiff",
            {"-type", "GrayscaleAlpha", "-depth", "16", "-compress", "none", "-interlace", "plane"}, 16, 0, 2);
        pic("TIFF min-is-white grey", "white.tiff",
            {"-alpha", "off", "-type", "Grayscale", "-depth", "8", "-compress", "none", "-define",
             "quantum:polarity=min-is-white"},
            8, 0, 1);
        pic("TIFF CMYK", "cmyk.tiff", {"-alpha", "off", "-colorspace", "CMYK", "-depth", "8", "-compress", "none"}, 8,
            1, 3);
        pic("TIFF 16-bit CMYK", "cmyk16.tiff",
            {"-alpha", "off", "-colorspace", "CMYK", "-depth", "16", "-compress", "none"}, 16, 1, 3);
        pic("TIFF CMYK with alpha", "cmyka.tiff", {"-colorspace", "CMYK", "-depth", "8", "-compress", "none"}, 8, 1, 4);
        pic("TIFF JPEG", "jpeg.tiff", {"-alpha", "off", "-compress", "jpeg"}, 8, 1, 3);
        // The library's RGBA conversion, which reads 16-bit palettes by truncating, and
        // premultiplies RGB but not grey. Its pixels keep the file's own layout: a palette
        // without alpha is RGB, bilevel and grey of fewer than 8 bits are grey.
        im("TIFF palette", "palette.tiff", kPalette, {"-compress", "none"}, 8, 1, 3, 8);
        im("TIFF palette, LZW", "palette-lzw.tiff", kPalette, {"-compress", "lzw"}, 8, 1, 3, 8);
        own("TIFF bilevel, fax", "fax.tiff", 1, fax_tiff);
        pic("TIFF 4-bit grey", "grey4.tiff",
            {"-alpha", "off", "-type", "Grayscale", "-depth", "4", "-compress", "none"}, 8, 0, 1);
        pic("TIFF YCbCr JPEG", "ycbcr.tiff", {"-alpha", "off", "-colorspace", "YCbCr", "-compress", "jpeg"}, 8, 1, 3);
        own("TIFF signed RGBA", "signed-rgba.tiff", 4, [](const fs::path& dir) { return signed_tiff(dir, 4, false); });
        own("TIFF signed RGBA associated", "signed-assoc.tiff", 4,
            [](const fs::path& dir) { return signed_tiff(dir, 4, true); });
        l.back().tolerance = 1;
        own("TIFF signed grey and alpha", "signed-greya.tiff", 2,
            [](const fs::path& dir) { return signed_tiff(dir, 2, false); });
        // BMP
        pic("BMP 24-bit", "rgb24.bmp", {"-alpha", "off"}, 8, 0, 3);
        pic("BMP 24-bit, version 3 header", "rgb24v3.bmp", {"-alpha", "off", "BMP3:"}, 8, 0, 3);
        pic("BMP 32-bit with alpha mask", "rgba32.bmp", {}, 8, 0, 4);
        pic("BMP 16-bit 555", "rgb555.bmp", {"-alpha", "off", "-define", "bmp:subtype=RGB555"}, 8, 0, 3);
        pic("BMP 16-bit 565", "rgb565.bmp", {"-alpha", "off", "-define", "bmp:subtype=RGB565"}, 8, 0, 3);
        pic("BMP 16-bit 1555", "argb1555.bmp", {"-define", "bmp:subtype=ARGB1555"}, 8, 0, 4);
        widened({5, 5, 5, 1});
        pic("BMP 16-bit 4444", "argb4444.bmp", {"-define", "bmp:subtype=ARGB4444"}, 8, 0, 4);
        widened({4, 4, 4, 4});
        im("BMP 8-bit palette, RLE8", "rle8.bmp", kPalette, {}, 8, 0, 3, 8);
        own("BMP 8-bit palette", kPalette, 3, [](const fs::path&) { return indexed_bmp(8); });
        own("BMP 4-bit palette", "palette4.bmp", 3, [](const fs::path&) { return indexed_bmp(4); });
        own("BMP 1-bit palette", "palette1.bmp", 3, [](const fs::path&) { return indexed_bmp(1); });
        own("BMP RLE4", "rle4.bmp", 3, [](const fs::path&) { return rle_bmp(4); });
        own("BMP RLE8 with a delta", "rle8-delta.bmp", 3, [](const fs::path&) {
            return rle_bmp(8, std::pair{5u, 7u});
        });
        own("BMP RLE4 with a delta", "rle4-delta.bmp", 3, [](const fs::path&) {
            return rle_bmp(4, std::pair{9u, 0u});
        });
        own("BMP 32-bit masks, red in the low byte", "rgba-low-red.bmp", 4, [](const fs::path&) {
            return masked_bmp(32, 124, {0xFF, 0xFF00, 0xFF0000, 0xFF000000});
        });
        own("BMP 32-bit masks after a 40-byte header", "bgr-masks.bmp", 4, [](const fs::path&) {
            return masked_bmp(32, 40, {0xFF, 0xFF00, 0xFF0000, 0});
        });
        own("BMP 32-bit 10-bit masks", "rgb10.bmp", 4, [](const fs::path&) {
            return masked_bmp(32, 56, {0x3FF00000, 0xFFC00, 0x3FF, 0xC0000000});
        });
        widened({10, 10, 10, 2});
        own("BMP 16-bit 565 masks after a 40-byte header", "rgb565-40.bmp", 3, [](const fs::path&) {
            return masked_bmp(16, 40, {0xF800, 0x7E0, 0x1F, 0});
        });
        own("BMP 16-bit 4444, red in the low bits", "abgr4444.bmp", 4, [](const fs::path&) {
            return masked_bmp(16, 108, {0xF, 0xF0, 0xF00, 0xF000});
        });
        widened({4, 4, 4, 4});
        own("BMP 16-bit without masks (555)", "rgb555-plain.bmp", 3, [](const fs::path&) {
            return masked_bmp(16, 40, {0x7C00, 0x3E0, 0x1F, 0}, 0);
        });
        own("BMP 32-bit top-down", "top-down.bmp", 4, [](const fs::path&) {
            return masked_bmp(32, 124, {0xFF0000, 0xFF00, 0xFF, 0xFF000000}, 3, true);
        });
        // OS/2 1.x (a 12-byte header, colour table entries of 3 bytes) and 2.x (64 bytes, whose
        // entries convert takes as 3 bytes; the format's own 4 are read as the format defines
        // them, which convert does not).
        im("BMP OS/2 1.x 8-bit palette", "os2-palette.bmp", kPalette, {"BMP2:"}, 8, 0, 3, 8);
        pic("BMP OS/2 1.x 24-bit", "os2-rgb.bmp", {"-alpha", "off", "BMP2:"}, 8, 0, 3);
        own("BMP OS/2 1.x 4-bit palette", "os2-palette4.bmp", 3, [](const fs::path&) { return indexed_bmp(4, 12, 3); });
        own("BMP OS/2 2.x 8-bit palette, entries of 3 bytes", "os2v2-palette.bmp", 3,
            [](const fs::path&) { return indexed_bmp(8, 64, 3); });
        own("BMP OS/2 2.x 24-bit", "os2v2-rgb.bmp", 3, [](const fs::path&) {
            return masked_bmp(24, 64, {0xFF0000, 0xFF00, 0xFF, 0}, 0);
        });
        return l;
    }();
    return all;
}

// One convert run writes every layout it can, each from its source in its own parentheses, the
// own writers add theirs, and a second run reads every file back as the reference: two
// start-ups of convert instead of two a layout.
class ImageMatrix : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir_ = fs::path(::testing::TempDir()) / ("image-matrix-" + std::to_string(getpid()));
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        auto png = encode_png(source_image());
        ASSERT_TRUE(png) << png.error();
        write_file(dir_ / kPicture, *png);
        write_file(dir_ / kPalette, indexed_bmp(8));
        std::vector<std::string> writes{"-respect-parentheses"};
        for (const auto& layout : layouts()) {
            if (!layout.source) continue;
            auto options = layout.convert_options;
            // A last option such as "PNG32:" names the output's coder.
            std::string coder;
            if (!options.empty() && options.back().ends_with(':')) {
                coder = options.back();
                options.pop_back();
            }
            writes.insert(writes.end(), {"(", (dir_ / layout.source).string()});
            writes.insert(writes.end(), options.begin(), options.end());
            writes.insert(writes.end(), {"-write", coder + (dir_ / layout.file).string(), "-delete", "0--1", ")"});
        }
        writes.insert(writes.end(), {(dir_ / kPicture).string(), "null:"});
        run_convert(writes, dir_ / "write.log");
        for (const auto& layout : layouts())
            if (layout.own) write_file(dir_ / layout.file, layout.own(dir_));
        std::vector<std::string> reads{"-respect-parentheses"};
        for (const auto& layout : layouts())
            reads.insert(reads.end(),
                         {"(", (dir_ / layout.file).string() + "[0]", "-depth",
                          std::to_string(layout.mask_bits[0] ? 16 : layout.depth), "-endian", "MSB", "-write",
                          "rgba:" + (dir_ / layout.file).string() + ".rgba", "-delete", "0--1", ")"});
        reads.insert(reads.end(), {(dir_ / kPicture).string(), "null:"});
        run_convert(reads, dir_ / "read.log");
    }
    static void TearDownTestSuite() { fs::remove_all(dir_); }

    // The layout's file, or none when it could not be written.
    static std::optional<std::string> file(const Layout& layout) {
        auto bytes = file_bytes(dir_ / layout.file);
        if (bytes.empty()) return std::nullopt;
        return bytes;
    }

    // convert's reading of the file: its first image as RGBA of the layout's reference depth,
    // 16-bit samples big-endian.
    static std::optional<std::string> reference(const Layout& layout) {
        auto raw = file_bytes(dir_ / (std::string(layout.file) + ".rgba"));
        if (raw.empty()) return std::nullopt;
        if (layout.mask_bits[0]) return widened_reference(raw, layout.mask_bits);
        return raw;
    }

    // convert widens a mask of n bits to its 16-bit samples by shifting it up (n bits v give
    // v << (16 - n)), and repeats the bits only for 5 and 6: a 4-bit 15 reads as 240 and an
    // alpha bit of 1 as 128, half transparent. From its 16-bit reading this takes the stored
    // value back and widens it to 8 bits as a full-scale reading must: fewer than 8 bits
    // repeated (all ones stay 255), more cut to their top 8.
    static std::string widened_reference(const std::string& raw16, const std::array<int, 4>& bits) {
        std::string out;
        for (std::size_t i = 0; i + 1 < raw16.size(); i += 2) {
            int n = bits[(i / 2) % 4];
            unsigned q = static_cast<std::uint8_t>(raw16[i]) << 8 | static_cast<std::uint8_t>(raw16[i + 1]);
            unsigned v = q >> (16 - n), wide = 0;
            if (n >= 8) {
                wide = v >> (n - 8);
            } else {
                for (int at = 8 - n; at > -n; at -= n) wide |= at >= 0 ? v << at : v >> -at;
            }
            out += static_cast<char>(wide);
        }
        return out;
    }

    static fs::path dir_;
};

fs::path ImageMatrix::dir_;

// RGBA of `depth` bits from a decoded image, 16-bit samples big-endian.
std::string rgba_of(const DecodedImage& image, unsigned depth) {
    if (depth == 8) {
        auto rgba = to_rgba8(image);
        return std::string(rgba.rgba.begin(), rgba.rgba.end());
    }
    std::string out;
    std::size_t count = std::size_t(image.width) * image.height;
    unsigned size = image.bit_depth / 8;
    auto sample = [&](std::size_t pixel, unsigned channel) -> std::string {
        const char* p = image.pixels.data() + (pixel * image.channels + channel) * size;
        return size == 2 ? std::string(p, 2) : std::string(2, *p);
    };
    bool grey = image.channels <= 2, alpha = image.channels % 2 == 0;
    for (std::size_t i = 0; i < count; ++i) {
        for (unsigned c = 0; c < 3; ++c) out += sample(i, grey ? 0 : c);
        out += alpha ? sample(i, image.channels - 1) : std::string("\xFF\xFF");
    }
    return out;
}

// How the decoded pixels differ from the reference: none when every sample is within tolerance.
std::optional<std::string> difference(const std::string& ours, const std::string& theirs, unsigned depth,
                                      int tolerance) {
    if (ours.size() != theirs.size())
        return "sizes differ: " + std::to_string(ours.size()) + " and " + std::to_string(theirs.size()) + " bytes";
    unsigned size = depth / 8;
    std::size_t pixels = ours.size() / (4 * size), differing = 0, first = 0;
    int worst = 0;
    auto at = [&](const std::string& s, std::size_t i) {
        const auto* p = reinterpret_cast<const std::uint8_t*>(s.data()) + i * size;
        return size == 2 ? int(p[0]) << 8 | p[1] : int(p[0]);
    };
    for (std::size_t px = 0; px < pixels; ++px) {
        int diff = 0;
        for (std::size_t c = 0; c < 4; ++c)
            diff = std::max(diff, std::abs(at(ours, px * 4 + c) - at(theirs, px * 4 + c)));
        if (diff > tolerance && differing++ == 0) first = px;
        worst = std::max(worst, diff);
    }
    if (!differing) return std::nullopt;
    auto pixel = [&](const std::string& s) {
        std::string text = "(";
        for (std::size_t c = 0; c < 4; ++c) text += std::to_string(at(s, first * 4 + c)) + (c < 3 ? "," : ")");
        return text;
    };
    return std::to_string(differing) + " of " + std::to_string(pixels) + " pixels differ (max " +
           std::to_string(worst) + "); at " + std::to_string(first % kWidth) + "," + std::to_string(first / kWidth) +
           " ours " + pixel(ours) + ", reference " + pixel(theirs);
}

TEST_F(ImageMatrix, EveryLayoutDecodesAsTheReferenceDecoderReadsIt) {
    for (const auto& layout : layouts()) {
        SCOPED_TRACE(layout.name);
        auto bytes = file(layout);
        ASSERT_TRUE(bytes) << "could not write " << layout.file << ": " << file_bytes(dir_ / "write.log");
        auto theirs = reference(layout);
        ASSERT_TRUE(theirs) << "the reference decoder could not read " << layout.file << ": "
                            << file_bytes(dir_ / "read.log");
        auto decoded = decode_image(*bytes);
        if (!decoded) {
            ADD_FAILURE() << layout.name << " is refused: " << decoded.error();
            continue;
        }
        EXPECT_EQ(decoded->width, kWidth);
        EXPECT_EQ(decoded->height, kHeight);
        EXPECT_EQ(decoded->channels, layout.channels) << layout.name << ": channels";
        EXPECT_EQ(decoded->bit_depth, layout.bit_depth) << layout.name << ": bits per channel";
        if (auto differ = difference(rgba_of(*decoded, layout.depth), *theirs, layout.depth, layout.tolerance))
            ADD_FAILURE() << layout.name << ": " << *differ;
        // The PNG keeps the decoded layout and pixels.
        auto png = decode_image_to_png(*bytes);
        ASSERT_TRUE(png) << png.error();
        auto again = decode_image(*png);
        ASSERT_TRUE(again) << again.error();
        EXPECT_EQ(again->channels, decoded->channels);
        EXPECT_EQ(again->bit_depth, decoded->bit_depth);
        EXPECT_TRUE(again->pixels == decoded->pixels) << layout.name << ": the PNG changes the pixels";
    }
}

// Damaged files of layouts that only the library's RGBA conversion reads, each refused as the
// reference decoder refuses it: an LZW strip cut before its end code, and a fax strip with one
// byte of its codes set to 01 (the library reads on past the damaged line and only reports it).
TEST_F(ImageMatrix, DamagedFilesAreRefusedAsTheReferenceDecoderRefusesThem) {
    using Damage = std::function<void(std::string&, const TiffNumber& offset, const TiffNumber& count)>;
    struct Case {
        const char* name;
        const char* file;
        Damage damage;
    };
    const Case cases[] = {
        {"TIFF palette, LZW strip without its end code", "palette-lzw.tiff",
         [](std::string& bytes, const TiffNumber&, const TiffNumber& count) {
             std::string shorter;
             put_le(shorter, count.value * 3 / 4, count.bytes);
             bytes.replace(count.at, shorter.size(), shorter);
         }},
        {"TIFF bilevel fax, a damaged code word", "fax.tiff",
         [](std::string& bytes, const TiffNumber& offset, const TiffNumber& count) {
             bytes.at(offset.value + count.value / 2) = '\x01';
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string bytes = file_bytes(dir_ / c.file);
        auto offset = tiff_number(bytes, TIFFTAG_STRIPOFFSETS), count = tiff_number(bytes, TIFFTAG_STRIPBYTECOUNTS);
        ASSERT_TRUE(offset && count) << c.file << " is not one strip";
        c.damage(bytes, *offset, *count);
        auto path = dir_ / (std::string("damaged-") + c.file);
        write_file(path, bytes);
        EXPECT_FALSE(run_convert({path.string(), "null:"}, dir_ / "damaged.log")) << "the reference reads it";
        auto decoded = decode_image(bytes);
        if (decoded) {
            ADD_FAILURE() << c.name << " answers " << decoded->width << " x " << decoded->height;
            continue;
        }
        EXPECT_TRUE(decoded.error().starts_with("Format error decoding Tiff: ")) << decoded.error();
    }
}

// A first frame smaller than its canvas sits at its offset; the rest of the canvas is
// transparent, whatever background colour the animation names (convert paints that one in).
TEST_F(ImageMatrix, AnAnimationsFirstFrameSitsOnATransparentCanvas) {
    auto still = file_bytes(dir_ / "lossless.webp");
    auto frame = decode_image(still);
    ASSERT_TRUE(frame) << frame.error();
    auto pixels = to_rgba8(*frame).rgba;
    const std::uint32_t width = 50, height = 40, left = 4, top = 6;
    auto chunks = frame_chunks(still);
    auto decoded = decode_image(
        animated_webp(width, height, {{left, top, kWidth, kHeight, chunks}, {0, 0, kWidth, kHeight, chunks}}));
    ASSERT_TRUE(decoded) << decoded.error();
    ASSERT_EQ(decoded->width, width);
    ASSERT_EQ(decoded->height, height);
    auto canvas = to_rgba8(*decoded).rgba;
    std::size_t wrong = 0;
    for (std::uint32_t y = 0; y < height; ++y)
        for (std::uint32_t x = 0; x < width; ++x) {
            bool inside = x >= left && x < left + kWidth && y >= top && y < top + kHeight;
            for (std::uint32_t c = 0; c < 4; ++c) {
                std::uint8_t expected = inside ? pixels[((y - top) * kWidth + (x - left)) * 4 + c] : std::uint8_t{0};
                wrong += canvas[(y * width + x) * 4 + c] != expected;
            }
        }
    EXPECT_EQ(wrong, 0u);
}

} // namespace
} // namespace nalvo::clipboard
