#pragma once
// The dimensions a raster image claims in its header, read before anything is decoded, so
// that an image from another program is refused before pixel memory is taken for it.
#include <cstdint>
#include <optional>
#include <string_view>

namespace platform {

struct ImageSize {
    std::uint64_t width = 0;
    std::uint64_t height = 0;
    std::string_view media_type;  // "image/png", "image/jpeg", "image/gif", "image/bmp", "image/webp", "image/tiff"
};

// PNG, JPEG, GIF, BMP, WebP and TIFF, recognised by content; none for anything else (SVG
// and other formats whose size only their decoder knows) and for a header that is cut short.
std::optional<ImageSize> raster_image_size(std::string_view bytes);

// Images from other programs are decoded only within the limits of the shell's own image
// decoding: each side and the RGBA bytes (2^25 pixels).
inline constexpr std::uint64_t kMaxImportSide = 16'384;
inline constexpr std::uint64_t kMaxImportPixelBytes = 134'217'728;
bool fits_import_limits(const ImageSize& size);

} // namespace platform
