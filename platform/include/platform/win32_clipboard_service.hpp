#pragma once
// The framework's clipboard service (text, and images as RGBA) over the Win32 clipboard:
// text as CF_UNICODETEXT, images as a CF_DIB. The headless desktop serves its clipboard with it.
#include <optional>

#include <platform/services.hpp>

namespace platform::win32 {

class Win32ClipboardService final : public ClipboardService {
public:
    Result<std::string> read_text() override;
    Status write_text(const std::string& text) override;
    Result<RgbaImage> read_image() override;
    // Places the image as a 32-bit bottom-up CF_DIB, as another program's copy would.
    Status write_image(const RgbaImage& image);
};

// The RGBA pixels of a device-independent bitmap of 16, 24 or 32 bits (BI_RGB, or any
// contiguous masks with BI_BITFIELDS or BI_ALPHABITFIELDS; rows bottom-up or top-down), and
// whether it carries alpha: 32 bits, or an alpha mask. A bitmap whose alpha is 0 everywhere
// is taken as opaque, as most programs leave alpha unset. The rows start at `pixels_at`, or
// right after the header and its masks (a packed bitmap).
struct DibPixels {
    RgbaImage image;
    bool alpha = false;
};
Result<DibPixels> decode_dib(std::string_view dib, std::optional<std::size_t> pixels_at = std::nullopt);
Result<RgbaImage> rgba_from_dib(std::string_view dib);
// A 40-byte BITMAPINFOHEADER (32 bits, BI_RGB, biSizeImage set, the rest 0), then the rows
// bottom-up as blue, green, red, alpha (not premultiplied).
std::string dib_from_rgba(const RgbaImage& image);
// The same bitmap written into `out`, which holds dib_size bytes: a large image goes straight
// into its global block.
std::size_t dib_size(const RgbaImage& image);
void write_dib(const RgbaImage& image, char* out);

} // namespace platform::win32
