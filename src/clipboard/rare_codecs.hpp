#pragma once
// GIF and TIFF decoding behind libnalvo-images.so. Without the module such an image fails to
// decode with the format's own error, as a damaged one does.
#include <cstdint>
#include <string_view>

#include <platform/module.hpp>
#include <platform/result.hpp>

#include "clipboard/image_codec.hpp"

namespace nalvo::clipboard {

inline constexpr platform::modules::ModuleFile kImagesModule{"image", "libnalvo-images.so", "nalvo_images_module", 1};

struct ImageCodecModule {
    platform::Result<DecodedImage> (*decode_gif)(std::string_view bytes, const ImageLimits& limits);
    platform::Result<DecodedImage> (*decode_tiff)(std::string_view bytes, const ImageLimits& limits);
};

enum class RareFormat { gif, tiff };

// Through the module, loaded on first use.
platform::Result<DecodedImage> decode_rare(RareFormat format, std::string_view bytes, const ImageLimits& limits);

const ImageCodecModule* image_codecs();
const ImageCodecModule& linked_image_codecs();
const ImageCodecModule* default_image_codecs();

namespace testing {
void use_image_codecs(const ImageCodecModule* module);
} // namespace testing

inline constexpr const char* kBadDimensions = "The Image's dimensions are either too small or too large";
inline constexpr const char* kMemoryLimit = "Memory limit exceeded";

// Checks the size before any pixel memory is taken.
inline platform::Status check_image_limits(std::uint64_t width, std::uint64_t height, std::uint64_t bytes_per_pixel,
                                           const ImageLimits& limits) {
    if (width == 0 || height == 0 || width > limits.max_width || height > limits.max_height)
        return platform::fail(kBadDimensions);
    if (width * height * bytes_per_pixel > limits.max_memory) return platform::fail(kMemoryLimit);
    return platform::ok();
}

} // namespace nalvo::clipboard
