// The clipboard's own PNG writer and fast PNG reader, each held to libpng: every file written
// reads back through libpng as the same pixels, and every file the fast reader takes, libpng
// reads the same; what it leaves, libpng decides.
#include <gtest/gtest.h>

#include <png.h>
#include <zlib.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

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

} // namespace
} // namespace nalvo::clipboard
