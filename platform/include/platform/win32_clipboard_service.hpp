#pragma once
// The framework's clipboard service (text, and images as RGBA) over the Win32 clipboard:
// text as CF_UNICODETEXT, images as a CF_DIB. The headless desktop serves its clipboard with it.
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

// The RGBA pixels of a packed device-independent bitmap (32 or 24 bits, BI_RGB or
// BI_BITFIELDS, rows bottom-up or top-down). A 32-bit bitmap whose alpha is 0 everywhere
// is taken as opaque, as most programs leave alpha unset.
Result<RgbaImage> rgba_from_dib(std::string_view dib);
// A 40-byte BITMAPINFOHEADER (32 bits, BI_RGB, biSizeImage set, the rest 0), then the rows
// bottom-up as blue, green, red, alpha (not premultiplied).
std::string dib_from_rgba(const RgbaImage& image);

} // namespace platform::win32
