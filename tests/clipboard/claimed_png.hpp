#pragma once
// A PNG whose header claims a size; its pixel data is that of one pixel, so only a decoder
// that checks the header before it allocates can answer quickly.
#include <cstdint>
#include <string>

#include <zlib.h>

#include "clipboard/image_codec.hpp"

namespace nalvo::testing {

inline std::string png_claiming(std::uint32_t width, std::uint32_t height, unsigned channels = 4) {
    auto png = *clipboard::encode_png(clipboard::DecodedImage{1, 1, channels, 8, std::string(channels, '\0')});
    auto put = [&](std::size_t at, std::uint32_t v) {
        for (int i = 0; i < 4; ++i) png[at + i] = static_cast<char>(v >> (24 - 8 * i));
    };
    put(16, width);
    put(20, height);
    put(29, static_cast<std::uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(png.data() + 12), 17)));
    return png;
}

} // namespace nalvo::testing
