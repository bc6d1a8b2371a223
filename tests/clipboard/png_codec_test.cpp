// The clipboard's own PNG writer and fast PNG reader, each held to libpng: every file written
// reads back through libpng as the same pixels, and every file the fast reader takes, libpng
// reads the same; what it leaves, libpng decides.
#include <gtest/gtest.h>

#include <libdeflate.h>
#include <png.h>
#include <zlib.h>

#include <pthread.h>

#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "clipboard/deflate_rules.hpp"
#include "clipboard/image_codec.hpp"
#include "clipboard/png_reader.hpp"

namespace nalvo::clipboard {
namespace {

using clipboard::testing::decode_png_with_libpng;

// ---- Images ----

// Noise; one colour; rows repeating the row above; runs; a noisy gradient; and tiles, pieces
// of 24 bytes from a small set, which repeat at all distances as a screen's glyphs do.
enum class Pattern { noise, flat, rows_repeat, runs, gradient, tiles };

DecodedImage image_of(std::uint32_t width, std::uint32_t height, unsigned channels, unsigned depth, Pattern pattern,
                      std::uint32_t seed = 1) {
    const std::size_t stride = std::size_t(width) * channels * depth / 8;
    DecodedImage image{width, height, channels, depth, std::string(stride * height, '\0')};
    std::mt19937 random(seed);
    std::uint8_t tiles[11][24];
    for (auto& tile : tiles)
        for (auto& byte : tile) byte = static_cast<std::uint8_t>(random());
    for (std::size_t y = 0; y < height; ++y)
        for (std::size_t x = 0; x < stride; ++x) {
            char& byte = image.pixels[y * stride + x];
            switch (pattern) {
            case Pattern::noise: byte = static_cast<char>(random()); break;
            case Pattern::flat: byte = static_cast<char>(0x5A + x % (channels * depth / 8)); break;
            case Pattern::rows_repeat:
                byte = static_cast<char>(y % 3 == 0 ? random() : image.pixels[(y - y % 3) * stride + x]);
                break;
            case Pattern::runs: byte = static_cast<char>((x / 37 + y) * 29); break;
            case Pattern::gradient: byte = static_cast<char>(x + 3 * y + (random() & 3)); break;
            case Pattern::tiles: byte = static_cast<char>(tiles[(x / 24 * 7 + y / 3) % 11][x % 24]); break;
            }
        }
    return image;
}

void expect_same(const DecodedImage& got, const DecodedImage& want, const std::string& what) {
    EXPECT_EQ(got.width, want.width) << what;
    EXPECT_EQ(got.height, want.height) << what;
    EXPECT_EQ(got.channels, want.channels) << what;
    EXPECT_EQ(got.bit_depth, want.bit_depth) << what;
    EXPECT_TRUE(got.pixels == want.pixels) << what << ": the pixels differ";
}

TEST(PngWriter, EveryLayoutAndShapeReadsBackThroughLibpng) {
    struct Size {
        std::uint32_t width, height;
    };
    // One pixel; odd sizes; rows longer than deflate's window, which no row above can reach,
    // also by one byte (32,768 bytes of pixels behind a filter byte); enough rows for many
    // blocks, each starting from the row before it.
    const Size sizes[] = {{1, 1}, {3, 2}, {257, 3}, {9000, 2}, {8192, 2}, {64, 4100}};
    const Pattern patterns[] = {Pattern::noise, Pattern::flat, Pattern::rows_repeat, Pattern::runs, Pattern::gradient};
    for (unsigned channels = 1; channels <= 4; ++channels)
        for (unsigned depth : {8u, 16u})
            for (auto size : sizes)
                for (auto pattern : patterns) {
                    // The many blocks matter where repeats reach back into the block before.
                    if (size.height > 1000 && pattern != Pattern::rows_repeat && pattern != Pattern::tiles) continue;
                    const std::string what = std::to_string(channels) + "x" + std::to_string(depth) + " " +
                                             std::to_string(size.width) + "x" + std::to_string(size.height) +
                                             " pattern " + std::to_string(int(pattern));
                    auto image = image_of(size.width, size.height, channels, depth, pattern);
                    auto png = encode_png(image);
                    ASSERT_TRUE(png) << what << ": " << png.error();
                    auto by_libpng = decode_png_with_libpng(*png);
                    ASSERT_TRUE(by_libpng) << what << ": " << by_libpng.error();
                    expect_same(*by_libpng, image, what + " through libpng");
                    auto by_reader = read_plain_png(*png, {});
                    ASSERT_TRUE(by_reader) << what << ": the fast reader takes the writer's files";
                    expect_same(*by_reader, image, what + " through the fast reader");
                }
}

// Each block keeps the row before it in front, for repeats a row up: a block's first row that
// equals a row further back (rows 127 and 254 of a 512-pixel RGBA image start the second and
// third blocks, and equal row 0) is a repeat of nothing above it.
TEST(PngWriter, ABlocksFirstRowIsComparedWithTheRowAboveIt) {
    auto image = image_of(512, 300, 4, 8, Pattern::noise);
    const std::size_t stride = 512 * 4;
    for (std::size_t y : {127, 254}) image.pixels.replace(y * stride, stride, image.pixels, 0, stride);
    auto png = encode_png(image);
    ASSERT_TRUE(png) << png.error();
    auto back = decode_png_with_libpng(*png);
    ASSERT_TRUE(back) << back.error();
    expect_same(*back, image, "rows 127 and 254 equal to row 0");
}

TEST(PngWriter, RepeatsShrinkAndNoiseIsStoredNotInflated) {
    const std::size_t raw = 512 * 512 * 4;
    auto flat = encode_png(image_of(512, 512, 4, 8, Pattern::flat));
    auto rows = encode_png(image_of(512, 512, 4, 8, Pattern::rows_repeat));
    auto tiles = encode_png(image_of(512, 512, 4, 8, Pattern::tiles));
    auto noise = encode_png(image_of(512, 512, 4, 8, Pattern::noise));
    ASSERT_TRUE(flat && rows && tiles && noise);
    EXPECT_LT(flat->size(), raw / 100) << "runs of a colour";
    EXPECT_LT(rows->size(), raw / 2) << "rows repeating the row above";
    EXPECT_LT(tiles->size(), raw / 4) << "pieces repeating further back";
    // Noise does not compress: its blocks are stored, a few bytes each beside the pixels.
    EXPECT_LT(noise->size(), raw + 512 + 512 * 64) << "noise";
}

// Fibonacci frequencies make Huffman's codes far longer than deflate allows: the lengths must
// be cut back to a code that is still complete.
TEST(PngWriter, SkewedBytesGetCodesOfAllowedLength) {
    std::vector<std::uint8_t> values;
    for (std::uint32_t a = 1, b = 1, symbol = 0; symbol < 24; ++symbol, std::swap(a, b), b += a)
        values.insert(values.end(), a, static_cast<std::uint8_t>(symbol * 7));
    std::shuffle(values.begin(), values.end(), std::mt19937(7));
    const std::uint32_t width = 1000, height = static_cast<std::uint32_t>(values.size() / width);
    DecodedImage image{width, height, 1, 8, std::string(std::size_t(width) * height, '\0')};
    // The Sub filter leaves exactly these bytes: each pixel is the one before plus the value.
    for (std::size_t y = 0; y < height; ++y)
        for (std::size_t x = 0; x < width; ++x) {
            std::uint8_t before = x ? static_cast<std::uint8_t>(image.pixels[y * width + x - 1]) : 0;
            image.pixels[y * width + x] = static_cast<char>(before + values[y * width + x]);
        }
    auto png = encode_png(image);
    ASSERT_TRUE(png) << png.error();
    auto back = decode_png_with_libpng(*png);
    ASSERT_TRUE(back) << back.error();
    expect_same(*back, image, "skewed");
}

// ---- Files written by libpng, and damaged ones ----

struct PngOut {
    std::string bytes;
};

std::string libpng_file(const DecodedImage& image, int color_type, int filters, bool interlaced = false,
                        std::size_t idat_bytes = 8192) {
    PngOut out;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        return {};
    }
    png_set_write_fn(
        png, &out,
        [](png_structp p, png_bytep data, png_size_t n) {
            static_cast<PngOut*>(png_get_io_ptr(p))->bytes.append(reinterpret_cast<const char*>(data), n);
        },
        [](png_structp) {});
    png_set_compression_buffer_size(png, idat_bytes);
    png_set_filter(png, PNG_FILTER_TYPE_BASE, filters);
    const int depth = color_type == PNG_COLOR_TYPE_PALETTE ? 8 : static_cast<int>(image.bit_depth);
    png_set_IHDR(png, info, image.width, image.height, depth, color_type,
                 interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
                 PNG_FILTER_TYPE_DEFAULT);
    png_color palette[4] = {{255, 0, 0}, {0, 255, 0}, {0, 0, 255}, {9, 9, 9}};
    if (color_type == PNG_COLOR_TYPE_PALETTE) png_set_PLTE(png, info, palette, 4);
    png_text text{};
    text.compression = PNG_TEXT_COMPRESSION_NONE;
    text.key = const_cast<char*>("Comment");
    text.text = const_cast<char*>("written for the test");
    png_set_text(png, info, &text, 1);
    png_write_info(png, info);
    const std::size_t stride = std::size_t(image.width) * image.channels * image.bit_depth / 8;
    std::vector<png_bytep> rows(image.height);
    for (std::size_t y = 0; y < image.height; ++y)
        rows[y] = reinterpret_cast<png_bytep>(const_cast<char*>(image.pixels.data()) + y * stride);
    png_write_image(png, rows.data());
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    return out.bytes;
}

std::uint32_t be32(const std::string& bytes, std::size_t at) {
    return std::uint32_t(std::uint8_t(bytes[at])) << 24 | std::uint32_t(std::uint8_t(bytes[at + 1])) << 16 |
           std::uint32_t(std::uint8_t(bytes[at + 2])) << 8 | std::uint8_t(bytes[at + 3]);
}

void put_be32(std::string& bytes, std::size_t at, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<char>(value >> (24 - 8 * i));
}

// Where the chunk of the type starts (its length field), the nth of them.
std::size_t chunk_at(const std::string& png, const char* type, int nth = 0) {
    for (std::size_t at = 8; at + 8 <= png.size(); at += 12 + be32(png, at))
        if (png.compare(at + 4, 4, type) == 0 && nth-- == 0) return at;
    return std::string::npos;
}

void fix_crc(std::string& png, std::size_t at) {
    const std::uint32_t length = be32(png, at);
    put_be32(png, at + 8 + length,
             static_cast<std::uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(png.data() + at + 4), 4 + length)));
}

// The chunk put before the nth IDAT.
std::string with_chunk_before_idat(std::string png, const char* type, const std::string& data, bool good_crc,
                                   int nth = 0) {
    std::string chunk(8, '\0');
    put_be32(chunk, 0, static_cast<std::uint32_t>(data.size()));
    chunk.replace(4, 4, type);
    chunk += data + std::string(4, '\0');
    fix_crc(chunk, 0);
    if (!good_crc) chunk.back() ^= 1;
    return png.insert(chunk_at(png, "IDAT", nth), chunk);
}

TEST(PngReader, TakesPlainFilesAsLibpngReadsThemAndLeavesTheRest) {
    const auto rgba = image_of(67, 9, 4, 8, Pattern::gradient);
    const auto rgb = image_of(67, 9, 3, 8, Pattern::noise);
    const auto grey16 = image_of(67, 9, 1, 16, Pattern::gradient);
    const auto grey_alpha = image_of(67, 9, 2, 8, Pattern::runs);
    const auto rgba16 = image_of(67, 9, 4, 16, Pattern::noise);
    auto palette = image_of(67, 9, 1, 8, Pattern::runs);
    for (auto& index : palette.pixels) index &= 3;
    const std::string plain = libpng_file(rgba, PNG_COLOR_TYPE_RGB_ALPHA, PNG_ALL_FILTERS, false, 64);
    const std::size_t idat = chunk_at(plain, "IDAT", 3), iend = chunk_at(plain, "IEND");

    std::string bad_crc = plain;
    bad_crc[idat + 9] ^= 0x10;
    // The last IDAT ends with the stream's Adler-32; its CRC is made right again.
    std::string bad_adler = plain;
    std::size_t final_idat = idat;
    for (int n = 0; chunk_at(plain, "IDAT", n) != std::string::npos; ++n) final_idat = chunk_at(plain, "IDAT", n);
    bad_adler[final_idat + 8 + be32(plain, final_idat) - 1] ^= 1;
    fix_crc(bad_adler, final_idat);

    struct Case {
        const char* name;
        std::string bytes;
        bool fast;  // the fast reader takes it
    };
    const Case cases[] = {
        {"RGBA, a filter per row, small IDATs", plain, true},
        {"RGB, Sub", libpng_file(rgb, PNG_COLOR_TYPE_RGB, PNG_FILTER_SUB), true},
        {"RGB, Up", libpng_file(rgb, PNG_COLOR_TYPE_RGB, PNG_FILTER_UP), true},
        {"RGB, Average", libpng_file(rgb, PNG_COLOR_TYPE_RGB, PNG_FILTER_AVG), true},
        {"RGB, Paeth", libpng_file(rgb, PNG_COLOR_TYPE_RGB, PNG_FILTER_PAETH), true},
        {"16-bit grey, every filter", libpng_file(grey16, PNG_COLOR_TYPE_GRAY, PNG_ALL_FILTERS), true},
        {"grey and alpha, Sub", libpng_file(grey_alpha, PNG_COLOR_TYPE_GRAY_ALPHA, PNG_FILTER_SUB), true},
        {"16-bit RGBA, Sub", libpng_file(rgba16, PNG_COLOR_TYPE_RGB_ALPHA, PNG_FILTER_SUB), true},
        {"16-bit RGBA, Paeth", libpng_file(rgba16, PNG_COLOR_TYPE_RGB_ALPHA, PNG_FILTER_PAETH), true},
        {"bytes after IEND", plain + "trailing", true},
        {"a text chunk before the pixels", with_chunk_before_idat(plain, "tEXt", std::string("a\0b", 3), true), true},
        {"interlaced", libpng_file(rgba, PNG_COLOR_TYPE_RGB_ALPHA, PNG_ALL_FILTERS, true), false},
        {"a palette", libpng_file(palette, PNG_COLOR_TYPE_PALETTE, PNG_FILTER_NONE), false},
        {"transparency of a grey image",
         with_chunk_before_idat(libpng_file(image_of(5, 5, 1, 8, Pattern::noise), PNG_COLOR_TYPE_GRAY, PNG_FILTER_NONE),
                                "tRNS", std::string("\0\x07", 2), true),
         false},
        {"an IDAT whose CRC is wrong", bad_crc, false},
        {"a stream whose Adler-32 is wrong", bad_adler, false},
        {"a text chunk whose CRC is wrong", with_chunk_before_idat(plain, "tEXt", "a", false), false},
        {"a text chunk between two IDATs", with_chunk_before_idat(plain, "tEXt", std::string("a\0b", 3), true, 1),
         false},
        {"an unknown critical chunk", with_chunk_before_idat(plain, "ABCD", "x", true), false},
        {"cut inside the pixels", plain.substr(0, idat + 20), false},
        {"without IEND", plain.substr(0, iend), false},
        {"without any IDAT", plain.substr(0, chunk_at(plain, "IDAT")) + plain.substr(iend), false},
    };
    for (const auto& c : cases) {
        ASSERT_FALSE(c.bytes.empty()) << c.name;
        auto fast = read_plain_png(c.bytes, {});
        EXPECT_EQ(fast.has_value(), c.fast) << c.name;
        auto ours = decode_image(c.bytes);
        auto libpng = decode_png_with_libpng(c.bytes);
        ASSERT_EQ(ours.has_value(), libpng.has_value()) << c.name << ": " << (ours ? libpng.error() : ours.error());
        if (!ours) {
            EXPECT_EQ(ours.error(), libpng.error()) << c.name;
            continue;
        }
        expect_same(*ours, *libpng, c.name);
        if (fast) expect_same(*fast, *libpng, std::string(c.name) + " (fast reader)");
    }
    // Over the limits the fast reader steps aside, and libpng gives the message.
    const ImageLimits small{60, 60, 1 << 20};
    EXPECT_FALSE(read_plain_png(plain, small));
    EXPECT_EQ(decode_image(plain, small).error(), decode_png_with_libpng(plain, small).error());
}

// ---- Streams that libdeflate inflates and zlib refuses ----

// A deflate stream written a bit at a time, for the streams no encoder writes.
class DeflateBits {
public:
    void bits(std::uint32_t value, int count) {
        for (int i = 0; i < count; ++i) bit((value >> i) & 1);
    }
    // A Huffman code: its highest bit first.
    void code(std::uint32_t code, int length) {
        for (int i = length - 1; i >= 0; --i) bit((code >> i) & 1);
    }
    // Stored blocks of at most 65,535 bytes each.
    void stored(std::string_view data, bool final) {
        do {
            const auto part = data.substr(0, 65535);
            data.remove_prefix(part.size());
            bits(final && data.empty() ? 1 : 0, 3);
            used_ = 0;
            for (std::uint32_t value : {std::uint32_t(part.size()), std::uint32_t(~part.size() & 0xFFFF)})
                out_.append({char(value & 0xFF), char(value >> 8)});
            out_ += part;
        } while (!data.empty());
    }
    const std::string& bytes() const { return out_; }

private:
    void bit(unsigned value) {
        if (used_ == 0) out_.push_back('\0');
        out_.back() = static_cast<char>(out_.back() | value << used_);
        used_ = (used_ + 1) % 8;
    }
    std::string out_;
    int used_ = 0;
};

// The fixed codes (RFC 1951, 3.2.6), their reserved symbols included.
void fixed_literal(DeflateBits& out, unsigned symbol) {
    if (symbol < 144) out.code(0x30 + symbol, 8);
    else if (symbol < 256) out.code(0x190 + symbol - 144, 9);
    else if (symbol < 280) out.code(symbol - 256, 7);
    else out.code(0xC0 + symbol - 280, 8);
}

// The canonical codes of the lengths.
std::vector<std::uint32_t> canonical_codes(const std::vector<int>& lengths) {
    int count[16] = {};
    for (int length : lengths) ++count[length];
    count[0] = 0;
    std::uint32_t next[16] = {};
    for (int bits = 1, code = 0; bits <= 15; ++bits) next[bits] = code = (code + count[bits - 1]) << 1;
    std::vector<std::uint32_t> codes(lengths.size());
    for (std::size_t s = 0; s < lengths.size(); ++s)
        if (lengths[s]) codes[s] = next[lengths[s]]++;
    return codes;
}

// A dynamic block's header for the lengths, with the counts as given (past the alphabets where
// the case wants), each length sent through a complete code of all 19 code-length symbols.
struct DynamicCodes {
    std::vector<int> literal_lengths, distance_lengths;
    std::vector<std::uint32_t> literals, distances;
};
// A code-length symbol as sent: a length, or a repeat (16 to 18) with the value of its extra bits.
struct LengthSymbol {
    int symbol;
    std::uint32_t extra = 0;
};
void header_of_symbols(DeflateBits& out, bool final, std::size_t literal_count, std::size_t distance_count,
                       const std::vector<LengthSymbol>& symbols) {
    out.bits(final ? 1 : 0, 1);
    out.bits(2, 2);
    out.bits(static_cast<std::uint32_t>(literal_count - 257), 5);
    out.bits(static_cast<std::uint32_t>(distance_count - 1), 5);
    out.bits(19 - 4, 4);
    std::vector<int> code_lengths(19);
    for (int s = 0; s < 19; ++s) code_lengths[s] = s < 13 ? 4 : 5;
    static constexpr int kOrder[19] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};
    for (int s : kOrder) out.bits(static_cast<std::uint32_t>(code_lengths[s]), 3);
    const auto length_codes = canonical_codes(code_lengths);
    for (const auto [symbol, extra] : symbols) {
        out.code(length_codes[symbol], code_lengths[symbol]);
        if (symbol >= 16) out.bits(extra, symbol == 16 ? 2 : symbol == 17 ? 3 : 7);
    }
}
DynamicCodes dynamic_header(DeflateBits& out, bool final, std::vector<int> literal_lengths,
                            std::vector<int> distance_lengths) {
    std::vector<LengthSymbol> symbols;
    for (const auto* lengths : {&literal_lengths, &distance_lengths})
        for (int length : *lengths) symbols.push_back({length});
    header_of_symbols(out, final, literal_lengths.size(), distance_lengths.size(), symbols);
    return {literal_lengths, distance_lengths, canonical_codes(literal_lengths), canonical_codes(distance_lengths)};
}

// Literal lengths of a complete code over the 286 symbols zlib allows.
std::vector<int> complete_literal_lengths() {
    std::vector<int> lengths(286, 8);
    std::fill(lengths.begin() + 144, lengths.begin() + 256, 9);
    std::fill(lengths.begin() + 256, lengths.begin() + 280, 7);
    lengths[284] = lengths[285] = 7;
    return lengths;
}

void put_literal(DeflateBits& out, const DynamicCodes& codes, unsigned symbol) {
    out.code(codes.literals[symbol], codes.literal_lengths[symbol]);
}

// The deflate stream of `inflated` behind a zlib header with the window `cinfo` declares.
std::string zlib_stream(const std::string& deflate, const std::string& inflated, unsigned cinfo = 7) {
    const unsigned cmf = cinfo << 4 | 8, flg = 31 - (cmf << 8) % 31;
    std::string zlib{char(cmf), char(flg)};
    zlib += deflate + std::string(4, '\0');
    put_be32(zlib, zlib.size() - 4,
             static_cast<std::uint32_t>(
                 adler32(1, reinterpret_cast<const Bytef*>(inflated.data()), static_cast<uInt>(inflated.size()))));
    return zlib;
}

// A grey 8-bit PNG whose IDAT holds the deflate stream of `filtered` (the rows with their
// filter bytes) behind a zlib header with the window `cinfo` declares.
std::string grey_png(std::uint32_t width, std::uint32_t height, const std::string& filtered, const DeflateBits& deflate,
                     unsigned cinfo = 7) {
    auto chunk = [](const char* type, const std::string& data) {
        std::string out(8, '\0');
        put_be32(out, 0, static_cast<std::uint32_t>(data.size()));
        out.replace(4, 4, type);
        out += data + std::string(4, '\0');
        fix_crc(out, 0);
        return out;
    };
    std::string header(13, '\0');
    put_be32(header, 0, width);
    put_be32(header, 4, height);
    header[8] = 8;
    return std::string("\x89PNG\r\n\x1a\n", 8) + chunk("IHDR", header) +
           chunk("IDAT", zlib_stream(deflate.bytes(), filtered, cinfo)) + chunk("IEND", "");
}

struct Crafted {
    const char* name;
    std::string png;
    bool zlib_takes = false;
};

// Each kind of stream that libdeflate inflates and zlib refuses, in a small grey image, and
// beside them their near neighbours that zlib takes.
std::vector<Crafted> crafted_streams() {
    std::vector<Crafted> files;
    // One row of 259 pixels of 7: a filter byte, a literal, then the reserved length code of
    // the fixed codes, which libdeflate reads as a match of 258.
    for (unsigned reserved : {286u, 287u}) {
        DeflateBits out;
        out.bits(1, 1);
        out.bits(1, 2);
        fixed_literal(out, 0);
        fixed_literal(out, 7);
        fixed_literal(out, reserved);
        out.code(0, 5);  // distance 1
        fixed_literal(out, 256);
        std::string filtered(260, '\7');
        filtered[0] = 0;
        files.push_back(
            {reserved == 286 ? "fixed length code 286" : "fixed length code 287", grey_png(259, 1, filtered, out)});
    }
    // A match of 3 at the reserved distance code 30 or 31 of the fixed codes (with no extra
    // bits), which libdeflate reads as a distance the stream has: 33 rows of 1,000 pixels of 0,
    // all but the last 3 bytes a literal and matches at distance 1.
    for (unsigned reserved : {30u, 31u}) {
        DeflateBits out;
        out.bits(1, 1);
        out.bits(1, 2);
        fixed_literal(out, 0);
        for (int i = 0; i < 128; ++i) {
            fixed_literal(out, 285);  // 258
            out.code(0, 5);
        }
        fixed_literal(out, 259);  // 5
        out.code(0, 5);
        fixed_literal(out, 257);  // 3
        out.code(reserved, 5);
        out.bits(0, 14);
        fixed_literal(out, 256);
        files.push_back({reserved == 30 ? "fixed distance code 30" : "fixed distance code 31",
                         grey_png(1000, 33, std::string(33 * 1001, '\0'), out)});
    }
    {
        // The same after 300 rows stored: a stream this large is read beside its inflation.
        std::string filtered(300 * 1001, '\0');
        for (std::size_t i = 0; i < filtered.size(); ++i)
            if (i % 1001) filtered[i] = static_cast<char>(i % 251);
        DeflateBits out;
        out.stored(std::string_view(filtered).substr(0, filtered.size() - 3), false);
        out.bits(1, 1);
        out.bits(1, 2);
        fixed_literal(out, 257);
        out.code(31, 5);
        out.bits(0, 14);
        fixed_literal(out, 256);
        // The match's bytes as libdeflate copies them, from however far it reads the code.
        std::string inflated(filtered.size(), '\0');
        libdeflate_decompressor* inflater = libdeflate_alloc_decompressor();
        std::size_t produced = 0;
        if (libdeflate_deflate_decompress(inflater, out.bytes().data(), out.bytes().size(), inflated.data(),
                                          inflated.size(), &produced) == LIBDEFLATE_SUCCESS &&
            produced == filtered.size())
            filtered = inflated;
        libdeflate_free_decompressor(inflater);
        files.push_back({"fixed distance code 31 after 300 KB stored", grey_png(1000, 300, filtered, out)});
    }
    // One row of four pixels of 7 (a literal and a match of 3 at distance 1) in dynamic blocks.
    const std::string sevens("\0\7\7\7\7", 5);
    auto sevens_block = [](DeflateBits& out, const DynamicCodes& codes, bool distance_bit) {
        put_literal(out, codes, 0);
        put_literal(out, codes, 7);
        put_literal(out, codes, 257);
        if (codes.distance_lengths[0]) out.code(distance_bit ? 1 : 0, 1);
        else out.bits(0, 1);  // a distance code read from a code that has none
        put_literal(out, codes, 256);
    };
    {
        // 288 literal codes (the fixed code's lengths) where zlib takes 286 at most.
        DeflateBits out;
        std::vector<int> literals(288, 8);
        std::fill(literals.begin() + 144, literals.begin() + 256, 9);
        std::fill(literals.begin() + 256, literals.begin() + 280, 7);
        std::vector<int> distances(30, 5);
        distances[0] = distances[1] = 4;
        sevens_block(out, dynamic_header(out, true, literals, distances), false);
        files.push_back({"a dynamic header of 288 literal codes", grey_png(4, 1, sevens, out)});
    }
    {
        // 32 distance codes where zlib takes 30 at most.
        DeflateBits out;
        sevens_block(out, dynamic_header(out, true, complete_literal_lengths(), std::vector<int>(32, 5)), false);
        files.push_back({"a dynamic header of 32 distance codes", grey_png(4, 1, sevens, out)});
    }
    // A distance code of one codeword, sent as the bit it does not have, and as the one it has.
    for (bool bit : {true, false}) {
        DeflateBits out;
        sevens_block(out, dynamic_header(out, true, complete_literal_lengths(), {1}), bit);
        files.push_back(
            {bit ? "a one-codeword distance code sent as bit 1" : "a one-codeword distance code sent as bit 0",
             grey_png(4, 1, sevens, out), !bit});
    }
    // A literal code of one codeword, the end of its block, sent as either bit; the pixels
    // follow in a fixed block.
    for (bool bit : {true, false}) {
        DeflateBits out;
        std::vector<int> end_only(257, 0);
        end_only[256] = 1;
        dynamic_header(out, false, end_only, {0});
        out.bits(bit ? 1 : 0, 1);
        out.bits(1, 1);
        out.bits(1, 2);
        for (unsigned byte : {0u, 7u, 7u, 7u, 7u}) fixed_literal(out, byte);
        fixed_literal(out, 256);
        files.push_back(
            {bit ? "a one-codeword literal code sent as bit 1" : "a one-codeword literal code sent as bit 0",
             grey_png(4, 1, sevens, out), !bit});
    }
    {
        // A match in a block whose distance code is empty, and such a block of literals alone.
        DeflateBits out;
        sevens_block(out, dynamic_header(out, true, complete_literal_lengths(), {0}), false);
        files.push_back({"a match in a block without distance codes", grey_png(4, 1, sevens, out)});
        DeflateBits literals;
        const auto codes = dynamic_header(literals, true, complete_literal_lengths(), {0});
        for (unsigned byte : {0u, 7u, 7u, 7u, 7u, 256u}) put_literal(literals, codes, byte);
        files.push_back({"literals alone in a block without distance codes", grey_png(4, 1, sevens, literals), true});
    }
    // A window of 256 bytes declared, a distance of 300 used, and one of 200: 17 rows of 19
    // pixels, the last two a copy of two rows before them.
    for (std::uint32_t distance : {300u, 200u}) {
        std::string filtered(340, '\0');
        for (std::size_t i = 0; i < 300; ++i)
            if (i % 20) filtered[i] = static_cast<char>(i % 199);
        for (std::size_t i = 300; i < 340; ++i) filtered[i] = filtered[i - distance];
        DeflateBits out;
        out.stored(std::string_view(filtered).substr(0, 300), false);
        out.bits(1, 1);
        out.bits(1, 2);
        fixed_literal(out, 273);  // lengths 35 to 42
        out.bits(40 - 35, 3);
        if (distance == 300) {
            out.code(16, 5);  // distances 257 to 384
            out.bits(distance - 257, 7);
        } else {
            out.code(15, 5);  // distances 193 to 256
            out.bits(distance - 193, 6);
        }
        fixed_literal(out, 256);
        files.push_back({distance == 300 ? "a distance past the window the header declares"
                                         : "distances within the window the header declares",
                         grey_png(19, 17, filtered, out, 0), distance != 300});
    }
    {
        // zlib's own stream with a window of 512 bytes, smaller than the image's 24 rows.
        auto image = image_of(61, 24, 1, 8, Pattern::rows_repeat);
        std::string filtered;
        for (std::size_t y = 0; y < 24; ++y) filtered += '\0' + image.pixels.substr(y * 61, 61);
        z_stream z{};
        deflateInit2(&z, 9, Z_DEFLATED, 9, 8, Z_DEFAULT_STRATEGY);
        std::string zlib(deflateBound(&z, filtered.size()), '\0');
        z.next_in = reinterpret_cast<Bytef*>(filtered.data());
        z.avail_in = static_cast<uInt>(filtered.size());
        z.next_out = reinterpret_cast<Bytef*>(zlib.data());
        z.avail_out = static_cast<uInt>(zlib.size());
        deflate(&z, Z_FINISH);
        zlib.resize(z.total_out);
        deflateEnd(&z);
        std::string png = grey_png(61, 24, filtered, DeflateBits{});
        const std::size_t idat = chunk_at(png, "IDAT");
        png.replace(idat + 8, be32(png, idat), zlib);
        put_be32(png, idat, static_cast<std::uint32_t>(zlib.size()));
        fix_crc(png, idat);
        files.push_back({"zlib's stream with a window of 512 bytes", png, true});
    }
    return files;
}

// libdeflate takes each of these streams whole; of those zlib refuses (libpng says so), the
// fast reader takes none, and the rest it takes as libpng reads them.
TEST(PngReader, TakesOnlyTheStreamsZlibTakes) {
    for (const auto& [name, png, zlib_takes] : crafted_streams()) {
        SCOPED_TRACE(name);
        const std::size_t idat = chunk_at(png, "IDAT");
        const std::string zlib = png.substr(idat + 8, be32(png, idat));
        const std::size_t rows = std::size_t(be32(png, 20)) * (be32(png, 16) + 1);
        std::string inflated(rows, '\0');
        libdeflate_decompressor* inflater = libdeflate_alloc_decompressor();
        std::size_t used = 0, produced = 0;
        const auto result =
            libdeflate_zlib_decompress_ex(inflater, zlib.data(), zlib.size(), inflated.data(), rows, &used, &produced);
        libdeflate_free_decompressor(inflater);
        EXPECT_EQ(result, LIBDEFLATE_SUCCESS);
        EXPECT_EQ(used, zlib.size());
        EXPECT_EQ(produced, rows);

        auto fast = read_plain_png(png, {});
        EXPECT_EQ(fast.has_value(), zlib_takes);
        auto by_libpng = decode_png_with_libpng(png);
        EXPECT_EQ(by_libpng.has_value(), zlib_takes) << (by_libpng ? "" : by_libpng.error());
        auto ours = decode_image(png);
        ASSERT_EQ(ours.has_value(), by_libpng.has_value()) << (ours ? "the shell shows pixels" : ours.error());
        if (!ours) {
            EXPECT_EQ(ours.error(), by_libpng.error());
            continue;
        }
        expect_same(*ours, *by_libpng, name);
        if (fast) expect_same(*fast, *by_libpng, std::string(name) + " (fast reader)");
    }
}

// Where no thread can be started to read a large stream beside its inflation, the reader reads
// it after: here each new thread's stack would be larger than the address space.
TEST(PngReader, ReadsALargeStreamAfterItsInflationWithoutAThreadToSpare) {
    const std::string taken =
        libpng_file(image_of(1000, 300, 1, 8, Pattern::noise), PNG_COLOR_TYPE_GRAY, PNG_FILTER_NONE);
    std::string refused;
    for (const auto& crafted : crafted_streams())
        if (std::string_view(crafted.name).ends_with("after 300 KB stored")) refused = crafted.png;
    auto stream_size = [](const std::string& png) {
        std::size_t size = 0;
        for (int nth = 0; chunk_at(png, "IDAT", nth) != std::string::npos; ++nth)
            size += be32(png, chunk_at(png, "IDAT", nth));
        return size;
    };
    ASSERT_GE(stream_size(taken), 256u << 10);
    ASSERT_GE(stream_size(refused), 256u << 10);
    auto by_libpng = decode_png_with_libpng(taken);
    ASSERT_TRUE(by_libpng.has_value());

    pthread_attr_t saved, huge;
    ASSERT_EQ(pthread_getattr_default_np(&saved), 0);
    pthread_attr_init(&huge);
    pthread_attr_setstacksize(&huge, std::size_t(1) << 47);
    ASSERT_EQ(pthread_setattr_default_np(&huge), 0);
    bool threads_start = true;
    try {
        std::jthread([] {});
    } catch (const std::system_error&) {
        threads_start = false;
    }
    std::optional<DecodedImage> fast_taken, fast_refused;
    try {
        fast_taken = read_plain_png(taken, {});
        fast_refused = read_plain_png(refused, {});
    } catch (const std::exception& error) {
        ADD_FAILURE() << "the reader threw: " << error.what();
    }
    pthread_setattr_default_np(&saved);
    pthread_attr_destroy(&huge);
    pthread_attr_destroy(&saved);
    if (threads_start) GTEST_SKIP() << "threads still start with a stack larger than the address space";

    ASSERT_TRUE(fast_taken.has_value());
    expect_same(*fast_taken, *by_libpng, "noise, 300 KB");
    EXPECT_FALSE(fast_refused.has_value());
}

// ---- zlib's rules on streams libdeflate refuses too ----

// Whether zlib inflates the stream whole into exactly `size` bytes.
bool zlib_inflates(const std::string& stream, std::size_t size) {
    z_stream z{};
    if (inflateInit2(&z, 0) != Z_OK) return false;  // the window the header declares
    std::string out(size + 1, '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(stream.data()));
    z.avail_in = static_cast<uInt>(stream.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    const int result = inflate(&z, Z_FINISH);
    const bool whole = result == Z_STREAM_END && z.avail_in == 0 && z.total_out == size;
    inflateEnd(&z);
    return whole;
}

// The fast reader asks only after libdeflate has inflated a stream, but the reading stays
// bounded and refuses as zlib does wherever the stream breaks: each case here is a stream of
// four bytes of 7 (or nothing) broken at one place, beside the same stream whole.
TEST(ZlibRules, RefuseWhereZlibRefusesBeforeAnyInflation) {
    // A complete literal code: 7 in one bit, the end in two, 3 and a match of 3 in three; 3 and
    // the symbols below it come after the three codes of length 0 that open the lengths.
    const std::string seven_bytes(4, '\7');
    std::vector<LengthSymbol> sevens_lengths;
    for (int symbol = 3; symbol <= 257; ++symbol)
        sevens_lengths.push_back({symbol == 7 ? 1 : symbol == 256 ? 2 : symbol == 3 || symbol == 257 ? 3 : 0});
    auto sevens = [&](LengthSymbol first_three, LengthSymbol distance_lengths, bool ended) {
        DeflateBits out;
        std::vector<LengthSymbol> symbols{first_three};
        symbols.insert(symbols.end(), sevens_lengths.begin(), sevens_lengths.end());
        symbols.push_back(distance_lengths);
        header_of_symbols(out, true, 258, 1, symbols);
        out.bits(0, 4);  // 7, four times
        if (ended) out.code(2, 2);
        return zlib_stream(out.bytes(), seven_bytes);
    };
    auto stored = [](std::uint32_t length, std::uint32_t complement, const std::string& data) {
        DeflateBits out;
        out.bits(1, 3);
        std::string bytes = out.bytes();
        for (std::uint32_t value : {length, complement}) bytes.append({char(value & 0xFF), char(value >> 8)});
        return zlib_stream(bytes + data, data);
    };
    struct Case {
        const char* name;
        std::string stream;
        std::size_t size = 4;
        bool taken = false;
    };
    std::string window_past_32k = stored(4, 0xFFFB, seven_bytes);
    window_past_32k[0] = char(0x88);
    window_past_32k[1] = char(31 - 0x8800 % 31);
    std::string dictionary("\x78\x20\x01\x00\x00\xFF\xFF\x00\x00\x00\x01", 11);
    std::string stored_then_more = stored(4, 0xFFFB, seven_bytes);
    stored_then_more.insert(stored_then_more.size() - 4, 1, '\0');
    const Case cases[] = {
        {"the code's lengths, three of 0 first", sevens({17, 0}, {1}, true), 4, true},
        {"a repeat of the previous length before any length", sevens({16, 0}, {1}, true)},
        {"a repeat past the lengths the header counts", sevens({17, 0}, {17, 0}, true)},
        {"a stream cut before its end, its last bits read as 7 without end", sevens({17, 0}, {1}, false)},
        {"a stored block", stored(4, 0xFFFB, seven_bytes), 4, true},
        {"a stored block whose length's complement is wrong", stored(4, 0xFFFA, seven_bytes)},
        {"a byte between the last block and the Adler-32", stored_then_more},
        {"a window past 32 KiB declared", window_past_32k},
        {"a preset dictionary asked for", dictionary, 0},
    };
    for (const auto& [name, stream, size, taken] : cases) {
        SCOPED_TRACE(name);
        EXPECT_EQ(zlib_inflates(stream, size), taken);
        EXPECT_EQ(zlib_takes(stream, size), taken);
    }
}

} // namespace
} // namespace nalvo::clipboard
