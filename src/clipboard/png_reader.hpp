#pragma once
// A fast path for the PNG files clipboards mostly carry: 8 or 16 bits of grey, grey and alpha,
// RGB or RGBA, not interlaced, without a palette or transparency chunk, every chunk intact.
// Those it decodes whole with libdeflate; anything else, or anything it doubts, it leaves to
// libpng, which then gives the answer and the message.
#include <optional>
#include <string_view>

#include "clipboard/image_codec.hpp"

namespace nalvo::clipboard {

// The decoded image, or nothing when libpng is to decide. Decoding under the limits, it takes
// no more memory than libpng would.
std::optional<DecodedImage> read_plain_png(std::string_view bytes, const ImageLimits& limits);

namespace testing {
// libpng alone, which the fast path must agree with.
platform::Result<DecodedImage> decode_png_with_libpng(std::string_view bytes, const ImageLimits& limits = {});
} // namespace testing

} // namespace nalvo::clipboard
