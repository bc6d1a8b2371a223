// Image decoding by content, its limits, and PNG re-encoding in the decoded layout.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include <zlib.h>

#include "clipboard/image_codec.hpp"

namespace nalvo::clipboard {
namespace {

std::string fixture(const std::string& name) {
    std::ifstream in(std::string(CLIPBOARD_FIXTURES) + "/" + name, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(ImageCodec, DecodesEveryFormatByContent) {
    struct Case {
        const char* file;
        std::uint32_t width, height;
        bool exact;  // lossless formats keep the first pixel's red exactly
    };
    const Case cases[] = {
        {"rgba.png", 3, 2, true}, {"rgba.gif", 3, 2, true}, {"rgba.webp", 3, 2, true}, {"rgba.tiff", 3, 2, true},
        {"rgba.bmp", 3, 2, true}, {"rgb24.bmp", 2, 2, false}, {"red.jpg", 3, 2, false},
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

// A PNG whose header claims the size; its pixel data is that of one pixel, so only a decoder
// that checks the header before reading can answer quickly.
std::string png_claiming(std::uint32_t width, std::uint32_t height, unsigned channels) {
    auto png = *encode_png(DecodedImage{1, 1, channels, 8, std::string(channels, '\0')});
    auto put = [&](std::size_t at, std::uint32_t v) {
        for (int i = 0; i < 4; ++i) png[at + i] = static_cast<char>(v >> (24 - 8 * i));
    };
    put(16, width);
    put(20, height);
    put(29, static_cast<std::uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(png.data() + 12), 17)));
    return png;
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
