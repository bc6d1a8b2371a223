#pragma once
// Image decoding (PNG, JPEG, GIF, WebP, TIFF, BMP; recognised by content) under size limits,
// and PNG encoding in the decoded image's own colour layout.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <platform/context.hpp>
#include <platform/result.hpp>

namespace nalvo::clipboard {

// channels: 1 grey, 2 grey and alpha, 3 RGB, 4 RGBA; 16-bit samples are stored big-endian.
struct DecodedImage {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    unsigned channels = 4;
    unsigned bit_depth = 8;
    std::string pixels;
};

struct ImageLimits {
    std::uint32_t max_width = 16'384;
    std::uint32_t max_height = 16'384;
    std::size_t max_memory = 134'217'728;
};

platform::Result<DecodedImage> decode_image(std::string_view bytes, const ImageLimits& limits = {});
platform::Result<std::string> encode_png(const DecodedImage& image);
// Decode and re-encode as PNG: the failure is the decoder's or encoder's message.
platform::Result<std::string> decode_image_to_png(std::string_view bytes);
// The same, handing back the decoded image as well: the pixels that the PNG holds.
platform::Result<std::string> decode_image_to_png(std::string_view bytes, DecodedImage& decoded);
// 8-bit RGBA: grey copied to red, green and blue, missing alpha 255, 16 bits scaled to 8.
platform::RgbaImage to_rgba8(const DecodedImage& image);

} // namespace nalvo::clipboard
