// Image decoding by content, its limits, and PNG re-encoding in the decoded layout.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include <tiffio.h>
#include <unistd.h>

#include "clipboard/claimed_png.hpp"
#include "clipboard/image_codec.hpp"
#include "support/file_bytes.hpp"

#include <platform/image_header.hpp>

namespace nalvo::clipboard {
namespace {

std::string fixture(const std::string& name) {
    return test_support::file_bytes(std::string(CLIPBOARD_FIXTURES) + "/" + name);
}

TEST(ImageCodec, DecodesEveryFormatByContent) {
    struct Case {
        const char* file;
        std::uint32_t width, height;
        bool exact;  // lossless formats keep the first pixel's red exactly
    };
    const Case cases[] = {
        {"rgba.png", 3, 2, true},
        {"rgba.gif", 3, 2, true},
        {"rgba.webp", 3, 2, true},
        {"rgba.tiff", 3, 2, true},
        {"rgba.bmp", 3, 2, true},
        {"rgb24.bmp", 2, 2, false},
        {"red.jpg", 3, 2, false},
        // Layouts that other programs write by default or often: run-length coded and masked
        // bitmaps, premultiplied, tiled and 16-bit CMYK TIFFs, and an animation's first frame.
        {"rle8.bmp", 3, 2, true},
        {"rle4.bmp", 3, 2, true},
        {"bitfields.bmp", 3, 2, true},
        {"rgb565.bmp", 3, 2, true},
        {"assoc.tiff", 3, 2, true},
        {"tiled.tiff", 3, 2, true},
        {"cmyk16.tiff", 3, 2, true},
        {"anim.webp", 3, 2, true},
    };
    for (const auto& c : cases) {
        auto bytes = fixture(c.file);
        ASSERT_FALSE(bytes.empty()) << c.file;
        auto decoded = decode_image(bytes);
        ASSERT_TRUE(decoded) << c.file << ": " << decoded.error();
        EXPECT_EQ(decoded->width, c.width) << c.file;
        EXPECT_EQ(decoded->height, c.height) << c.file;
        auto rgba = to_rgba8(*decoded);
        if (c.exact) {
            EXPECT_EQ(rgba.rgba[0], 255) << c.file;
            EXPECT_EQ(rgba.rgba[1], 0) << c.file;
            EXPECT_EQ(rgba.rgba[4 + 2], 255) << c.file << ": the second pixel is blue";
        }
        auto png = decode_image_to_png(bytes);
        ASSERT_TRUE(png) << c.file << ": " << png.error();
        auto again = decode_image(*png);
        ASSERT_TRUE(again);
        EXPECT_EQ(to_rgba8(*again).rgba, rgba.rgba) << c.file << ": the PNG keeps the pixels";
    }
}

TEST(ImageCodec, GifFirstFrameAndInterlacedRows) {
    auto first = decode_image(fixture("anim.gif"));
    ASSERT_TRUE(first) << first.error();
    EXPECT_EQ(to_rgba8(*first).rgba[0], 255) << "the first frame is the red one";
    EXPECT_EQ(to_rgba8(*first).rgba[2], 0);
    auto interlaced = decode_image(fixture("interlaced.gif"));
    auto plain = decode_image(fixture("plain.gif"));
    ASSERT_TRUE(interlaced && plain);
    EXPECT_EQ(interlaced->pixels, plain->pixels);
}

TEST(ImageCodec, KeepsTheColourLayoutThroughPng) {
    for (unsigned channels = 1; channels <= 4; ++channels)
        for (unsigned depth : {8u, 16u}) {
            DecodedImage image{2, 2, channels, depth, std::string(4 * channels * depth / 8, '\0')};
            for (std::size_t i = 0; i < image.pixels.size(); ++i) image.pixels[i] = static_cast<char>(i * 37);
            auto png = encode_png(image);
            ASSERT_TRUE(png) << png.error();
            auto back = decode_image(*png);
            ASSERT_TRUE(back) << back.error();
            EXPECT_EQ(back->channels, channels);
            EXPECT_EQ(back->bit_depth, depth);
            EXPECT_EQ(back->pixels, image.pixels);
        }
}

TEST(ImageCodec, EightBitRgbaFromOtherLayouts) {
    DecodedImage grey16{1, 1, 2, 16, std::string("\x80\x80\xFF\xFF", 4)};
    EXPECT_EQ(to_rgba8(grey16).rgba, (std::vector<std::uint8_t>{128, 128, 128, 255}));
    DecodedImage rgb{1, 1, 3, 8, "\x01\x02\x03"};
    EXPECT_EQ(to_rgba8(rgb).rgba, (std::vector<std::uint8_t>{1, 2, 3, 255}));
}

// A BMP of a 40-byte header (or a longer one, zeros after its first 40 bytes), a colour table
// of `colours` entries (blue, green, red, 0) and the pixel data.
std::string bmp_of(std::uint32_t width, std::uint32_t height, unsigned bits, std::uint32_t compression,
                   std::uint32_t colours, const std::string& table, const std::string& data,
                   std::uint32_t header = 40) {
    std::string dib(header, '\0');
    auto put = [](std::string& s, std::size_t at, std::uint32_t v, int n) {
        for (int i = 0; i < n; ++i) s[at + i] = static_cast<char>(v >> (8 * i));
    };
    put(dib, 0, header, 4);
    put(dib, 4, width, 4);
    put(dib, 8, height, 4);
    put(dib, 12, 1, 2);
    put(dib, 14, bits, 2);
    put(dib, 16, compression, 4);
    put(dib, 32, colours, 4);
    std::string file = "BM" + std::string(12, '\0');
    put(file, 2, static_cast<std::uint32_t>(14 + header + table.size() + data.size()), 4);
    put(file, 10, static_cast<std::uint32_t>(14 + header + table.size()), 4);
    return file + dib + table + data;
}

// A 2 × 2 BMP of `bits` (1, 4 or 8) with a four-colour table: red, green, blue, white.
std::string palette_bmp(unsigned bits, std::uint32_t header = 40) {
    std::string table =
        std::string("\0\0\xFF\0", 4) + std::string("\0\xFF\0\0", 4) + std::string("\xFF\0\0\0", 4) + "\xFF\xFF\xFF";
    table += '\0';
    // Rows bottom-up, each padded to 4 bytes: the bottom row holds blue, white; the top red, green.
    std::string rows;
    auto row = [&](unsigned a, unsigned b) {
        std::string r(4, '\0');
        if (bits == 8) {
            r[0] = static_cast<char>(a);
            r[1] = static_cast<char>(b);
        } else if (bits == 4) {
            r[0] = static_cast<char>(a << 4 | b);
        } else {
            r[0] = static_cast<char>((a & 1) << 7 | (b & 1) << 6);
        }
        rows += r;
    };
    row(2, 3);
    row(0, 1);
    if (bits == 1) table.resize(8);
    return bmp_of(2, 2, bits, 0, bits == 1 ? 2 : 4, table, rows, header);
}

// A 5 × 2 RLE8 BMP whose first colour is not black: one pixel of the second colour, a delta of
// 3 right and 1 up, another pixel, the end. Every other pixel is skipped.
std::string rle8_with_a_delta() {
    std::string table = std::string("\x99\x66\x33\0", 4) + std::string("\x30\x20\x10\0", 4);
    return bmp_of(5, 2, 8, 1, 2, table, std::string("\x01\x01\0\x02\x03\x01\x01\x01\0\x01", 10));
}

// A TIFF (2 × 1 unless told) of `samples` samples of `bits` bits, written by the library: grey,
// RGB or CMYK, the sample after grey or RGB alpha.
std::string tiff_of(unsigned samples, unsigned bits, const std::string& pixels, bool cmyk = false,
                    std::uint32_t width = 2, std::uint32_t height = 1) {
    std::string path = ::testing::TempDir() + "/codec-" + std::to_string(getpid()) + ".tiff";
    TIFF* tiff = TIFFOpen(path.c_str(), "w");
    TIFFSetField(tiff, TIFFTAG_IMAGEWIDTH, width);
    TIFFSetField(tiff, TIFFTAG_IMAGELENGTH, height);
    TIFFSetField(tiff, TIFFTAG_SAMPLESPERPIXEL, samples);
    TIFFSetField(tiff, TIFFTAG_BITSPERSAMPLE, bits);
    TIFFSetField(tiff, TIFFTAG_PHOTOMETRIC,
                 cmyk           ? PHOTOMETRIC_SEPARATED
                 : samples >= 3 ? PHOTOMETRIC_RGB
                                : PHOTOMETRIC_MINISBLACK);
    TIFFSetField(tiff, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    if (!cmyk && (samples == 2 || samples == 4)) {
        std::uint16_t extra = EXTRASAMPLE_UNASSALPHA;
        TIFFSetField(tiff, TIFFTAG_EXTRASAMPLES, 1, &extra);
    }
    const std::size_t stride = pixels.size() / height;
    for (std::uint32_t y = 0; y < height; ++y) {
        std::string row = pixels.substr(y * stride, stride);
        TIFFWriteScanline(tiff, row.data(), y, 0);
    }
    TIFFClose(tiff);
    std::string bytes = test_support::file_bytes(path);
    std::remove(path.c_str());
    return bytes;
}

// The TIFF (little-endian, as the library writes it here) with the directory entry of the tag
// all zeros: a tag the reader does not know, which it skips.
std::string with_entry_zeroed(std::string tiff, std::uint16_t tag) {
    auto le = [&](std::size_t at, int n) {
        std::uint32_t value = 0;
        for (int i = n - 1; i >= 0; --i) value = value << 8 | static_cast<std::uint8_t>(tiff.at(at + i));
        return value;
    };
    const std::size_t directory = le(4, 4);
    for (std::size_t i = 0, count = le(directory, 2); i < count; ++i) {
        const std::size_t entry = directory + 2 + 12 * i;
        if (le(entry, 2) == tag) tiff.replace(entry, 12, 12, '\0');
    }
    return tiff;
}

TEST(ImageCodec, EachImageKeepsItsOwnColourLayout) {
    struct Case {
        const char* name;
        std::string bytes;
        unsigned channels, bit_depth;
        std::string pixels;  // empty: not compared
    };
    const std::string first = "\x33\x66\x99", second = "\x10\x20\x30";
    std::uint16_t grey16[] = {0x1234, 0xFEDC};
    std::uint16_t rgba16[] = {1, 2, 3, 0xFFFF, 0x8000, 0x4000, 0x2000, 0x1000};
    std::string rgb_4x2(24, '\0');
    for (std::size_t i = 0; i < rgb_4x2.size(); ++i) rgb_4x2[i] = static_cast<char>(i * 11 + 3);
    const Case cases[] = {
        {"8-bit palette BMP", palette_bmp(8), 3, 8, std::string("\xFF\0\0\0\xFF\0\0\0\xFF\xFF\xFF\xFF", 12)},
        {"4-bit palette BMP", palette_bmp(4), 3, 8, std::string("\xFF\0\0\0\xFF\0\0\0\xFF\xFF\xFF\xFF", 12)},
        {"1-bit palette BMP", palette_bmp(1), 3, 8, std::string("\xFF\0\0\0\xFF\0\xFF\0\0\0\xFF\0", 12)},
        // OS/2 2.x defines entries of 4 bytes, as Windows does.
        {"8-bit palette BMP, OS/2 2.x header", palette_bmp(8, 64), 3, 8,
         std::string("\xFF\0\0\0\xFF\0\0\0\xFF\xFF\xFF\xFF", 12)},
        // Skipped pixels take the table's first colour, here not black.
        {"RLE8 BMP with a delta", rle8_with_a_delta(), 3, 8,
         first + first + first + first + second + second + first + first + first + first},
        {"24-bit BMP", fixture("rgb24.bmp"), 3, 8, ""},
        {"32-bit BMP", fixture("rgba.bmp"), 4, 8, ""},
        {"RGBA TIFF", fixture("rgba.tiff"), 4, 8, ""},
        {"8-bit grey TIFF", tiff_of(1, 8, "\x10\xF0"), 1, 8, "\x10\xF0"},
        {"grey and alpha TIFF", tiff_of(2, 8, "\x10\x80\xF0\xFF"), 2, 8, "\x10\x80\xF0\xFF"},
        {"RGB TIFF", tiff_of(3, 8, "\x01\x02\x03\x04\x05\x06"), 3, 8, "\x01\x02\x03\x04\x05\x06"},
        // An entry zeroed: the library reports a tag it does not know while it opens the file,
        // skips it, and reads every pixel.
        {"4 × 2 RGB TIFF, its planar configuration entry zeroed",
         with_entry_zeroed(tiff_of(3, 8, rgb_4x2, false, 4, 2), TIFFTAG_PLANARCONFIG), 3, 8, rgb_4x2},
        // (255 - 50) · (255 - 60) / 255 = 156.8 is red to the nearest.
        {"CMYK TIFF", tiff_of(4, 8, std::string("\x32\0\0\x3C\0\0\0\0", 8), true), 3, 8, "\x9D\xC3\xC3\xFF\xFF\xFF"},
        {"16-bit grey TIFF", tiff_of(1, 16, std::string(reinterpret_cast<const char*>(grey16), 4)), 1, 16,
         "\x12\x34\xFE\xDC"},
        {"16-bit RGBA TIFF", tiff_of(4, 16, std::string(reinterpret_cast<const char*>(rgba16), 16)), 4, 16,
         std::string("\0\x01\0\x02\0\x03\xFF\xFF\x80\0\x40\0\x20\0\x10\0", 16)},
    };
    for (const auto& c : cases) {
        auto decoded = decode_image(c.bytes);
        ASSERT_TRUE(decoded) << c.name << ": " << decoded.error();
        EXPECT_EQ(decoded->channels, c.channels) << c.name;
        EXPECT_EQ(decoded->bit_depth, c.bit_depth) << c.name;
        if (!c.pixels.empty()) {
            EXPECT_EQ(decoded->pixels, c.pixels) << c.name;
        }
        auto png = decode_image_to_png(c.bytes);
        ASSERT_TRUE(png) << c.name;
        auto again = decode_image(*png);
        ASSERT_TRUE(again);
        EXPECT_EQ(again->channels, c.channels) << c.name << ": the PNG has the same layout";
        EXPECT_EQ(again->bit_depth, c.bit_depth) << c.name;
    }
}

// The bytes with a little-endian field of n bytes at `at` changed.
std::string patched(std::string bytes, std::size_t at, std::uint32_t value, int n = 4) {
    for (int i = 0; i < n; ++i) bytes.at(at + i) = static_cast<char>(value >> (8 * i));
    return bytes;
}

// Damaged run-length data, masks and containers of the newer layouts fail with their format's
// message (or the limits'), never with a crash or a read past the input.
TEST(ImageCodec, RefusesDamagedRunsMasksAndContainers) {
    const std::string rle8 = fixture("rle8.bmp"), rle4 = fixture("rle4.bmp"), masks = fixture("bitfields.bmp"),
                      rgb565 = fixture("rgb565.bmp"), anim = fixture("anim.webp"), cmyk16 = fixture("cmyk16.tiff");
    const std::size_t rle_at = 14 + 40 + 16;  // after the four-colour table
    struct Case {
        const char* name;
        std::string bytes;
        const char* error;
    };
    const Case cases[] = {
        {"RLE8 ending after its first run", rle8.substr(0, rle_at + 2),
         "Format error decoding Bmp: truncated pixel data"},
        {"RLE8 ending inside an absolute run", rle8.substr(0, rle8.size() - 4),
         "Format error decoding Bmp: truncated pixel data"},
        {"RLE8 ending inside a delta", rle8.substr(0, rle_at) + std::string("\0\x02\x01", 3),
         "Format error decoding Bmp: truncated pixel data"},
        {"RLE4 without its data", rle4.substr(0, rle_at), "Format error decoding Bmp: truncated pixel data"},
        {"RLE8 index outside a two-colour table", patched(rle8, 46, 2),
         "Format error decoding Bmp: colour index outside the table"},
        {"RLE8 stored top-down", patched(rle8, 22, static_cast<std::uint32_t>(-2)),
         "Format error decoding Bmp: invalid size"},
        {"RLE8 of 4-bit pixels", patched(rle8, 28, 4, 2), "Format error decoding Bmp: unsupported compression"},
        {"RLE8 20000 pixels wide", patched(rle8, 18, 20'000),
         "The Image's dimensions are either too small or too large"},
        {"no red mask", patched(masks, 54, 0), "Format error decoding Bmp: invalid bitmap colour masks"},
        {"overlapping masks", patched(masks, 58, 0x1FF00), "Format error decoding Bmp: invalid bitmap colour masks"},
        {"a mask in two runs", patched(masks, 62, 0xF00F00), "Format error decoding Bmp: invalid bitmap colour masks"},
        {"a 16-bit mask past 16 bits", patched(rgb565, 54, 0x1F0000),
         "Format error decoding Bmp: invalid bitmap colour masks"},
        {"16-bit rows cut short", rgb565.substr(0, rgb565.size() - 2),
         "Format error decoding Bmp: bitmap data is truncated"},
        {"animation on a 20000-pixel canvas", patched(anim, 24, 19'999, 3),
         "The Image's dimensions are either too small or too large"},
        {"animation frame larger than its canvas", patched(anim, 24, 1, 3),
         "Format error decoding WebP: invalid animation"},
        {"animation cut inside its first frame", anim.substr(0, 70), "Format error decoding WebP: "},
        // Its one strip moved to 10 bytes before the end (the value of the strip offsets entry).
        {"16-bit CMYK strip past the end",
         patched(cmyk16, 56 + 2 + 12 * 6 + 8, static_cast<std::uint32_t>(cmyk16.size() - 10)),
         "Format error decoding Tiff: "},
    };
    for (const auto& c : cases) {
        auto decoded = decode_image(c.bytes);
        ASSERT_FALSE(decoded) << c.name;
        EXPECT_TRUE(decoded.error().starts_with(c.error)) << c.name << ": " << decoded.error();
    }
    // A tile counts toward the decoder's memory beside the image: one tile of 16384 × 16384
    // (the tile width and length entries of the directory) is refused before it is read.
    auto tiled = fixture("tiled.tiff");
    auto huge_tile = patched(patched(tiled, 776 + 2 + 12 * 12 + 8, 16'384, 2), 776 + 2 + 12 * 13 + 8, 16'384, 2);
    auto refused = decode_image(huge_tile);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "Memory limit exceeded");
}

using nalvo::testing::png_claiming;

// Images from other programs are sized from their headers before they are decoded: the
// header's answer is the decoder's.
TEST(ImageHeader, SizesEveryRasterFormatAsItsDecoderDoes) {
    struct Case {
        const char* file;
        const char* media_type;
        std::size_t header;  // the bytes the size needs; one fewer gives none
    };
    const Case cases[] = {
        {"rgba.png", "image/png", 24},  {"rgba.gif", "image/gif", 10},  {"rgba.webp", "image/webp", 25},
        {"rgba.bmp", "image/bmp", 26},  {"rgb24.bmp", "image/bmp", 26}, {"red.jpg", "image/jpeg", 0},
        {"rgba.tiff", "image/tiff", 0},
    };
    for (const auto& c : cases) {
        auto bytes = fixture(c.file);
        auto size = platform::raster_image_size(bytes);
        auto decoded = decode_image(bytes);
        ASSERT_TRUE(size && decoded) << c.file;
        EXPECT_EQ(size->width, decoded->width) << c.file;
        EXPECT_EQ(size->height, decoded->height) << c.file;
        EXPECT_EQ(size->media_type, c.media_type) << c.file;
        if (c.header) {
            EXPECT_TRUE(platform::raster_image_size(bytes.substr(0, c.header))) << c.file;
            EXPECT_FALSE(platform::raster_image_size(bytes.substr(0, c.header - 1))) << c.file;
        }
        for (std::size_t n = 0; n < std::min<std::size_t>(bytes.size(), 64); ++n)
            (void)platform::raster_image_size(bytes.substr(0, n));
    }
    auto huge = platform::raster_image_size(png_claiming(30'000, 20'000));
    ASSERT_TRUE(huge);
    EXPECT_EQ(huge->width, 30'000u);
    EXPECT_EQ(huge->height, 20'000u);
    EXPECT_FALSE(platform::raster_image_size("<svg xmlns='http://www.w3.org/2000/svg' width='20000' height='20000'/>"));
    EXPECT_FALSE(platform::raster_image_size("RIFF"));
    EXPECT_FALSE(platform::raster_image_size(palette_bmp(8).substr(0, 20)));
}

TEST(ImageCodec, RefusesUnknownDamagedAndOversizedImages) {
    std::string png = fixture("rgba.png");
    struct Case {
        const char* name;
        std::string bytes;
        const char* error_prefix;
    };
    const Case cases[] = {
        {"not an image", "hello", "The image format could not be determined"},
        // Shorter than the WebP signature's place: not an image, and no exception either.
        {"RIFF alone", "RIFF", "The image format could not be determined"},
        {"RIFF and a size", std::string("RIFF\x2a\0\0", 7), "The image format could not be determined"},
        {"truncated png", png.substr(0, png.size() / 2), "Format error decoding Png"},
        {"truncated jpeg", fixture("red.jpg").substr(0, 40), "Format error decoding Jpeg"},
        {"20000 pixels wide", png_claiming(20'000, 10, 1), "The Image's dimensions are either too small or too large"},
        {"16385 pixels high", png_claiming(1, 16'385, 1), "The Image's dimensions are either too small or too large"},
        {"16384 square RGBA", png_claiming(16'384, 16'384, 4), "Memory limit exceeded"},
    };
    for (const auto& c : cases) {
        auto decoded = decode_image(c.bytes);
        ASSERT_FALSE(decoded) << c.name;
        EXPECT_TRUE(decoded.error().starts_with(c.error_prefix)) << c.name << ": " << decoded.error();
    }
    // 8192 × 4096 RGBA is exactly the memory limit; its header passes the checks.
    auto at_limit = decode_image(png_claiming(8'192, 4'096, 4));
    ASSERT_FALSE(at_limit);
    EXPECT_TRUE(at_limit.error().starts_with("Format error decoding Png")) << at_limit.error();
}

} // namespace
} // namespace nalvo::clipboard
