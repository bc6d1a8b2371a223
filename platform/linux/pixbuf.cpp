/*
 * Converts pixels between gdk-pixbuf and RgbaImage's unpadded rows of four-byte pixels; each call
 * stands alone and keeps no state.
 */
#include "pixbuf.hpp"

namespace platform::linux_desktop {

Result<RgbaImage> rgba_of_pixbuf(GdkPixbuf* pixbuf) {
    if (gdk_pixbuf_get_bits_per_sample(pixbuf) != 8 || gdk_pixbuf_get_colorspace(pixbuf) != GDK_COLORSPACE_RGB)
        return fail("unsupported clipboard image format");
    int width = gdk_pixbuf_get_width(pixbuf);
    int height = gdk_pixbuf_get_height(pixbuf);
    int stride = gdk_pixbuf_get_rowstride(pixbuf);
    int channels = gdk_pixbuf_get_n_channels(pixbuf);
    bool alpha = gdk_pixbuf_get_has_alpha(pixbuf);
    const guchar* pixels = gdk_pixbuf_read_pixels(pixbuf);
    RgbaImage image;
    image.width = static_cast<std::uint32_t>(width);
    image.height = static_cast<std::uint32_t>(height);
    // Sized in size_t, since width × height × 4 can exceed int, e.g. 40000 × 40000 × 4.
    image.rgba.resize(static_cast<std::size_t>(width) * height * 4);
    for (int y = 0; y < height; ++y) {
        // Pixbuf rows are rowstride bytes apart, which may be more than width × channels.
        const guchar* row = pixels + static_cast<std::ptrdiff_t>(y) * stride;
        for (int x = 0; x < width; ++x) {
            const guchar* p = row + x * channels;
            auto* out = &image.rgba[(static_cast<std::size_t>(y) * width + x) * 4];
            out[0] = p[0];
            out[1] = p[1];
            out[2] = p[2];
            // Only an 8-bit RGB pixbuf gets here, with a fourth channel only when it has alpha, so
            // p[3] is read only then.
            out[3] = alpha ? p[3] : 255;
        }
    }
    return image;
}

GdkPixbuf* new_pixbuf_of_rgba(const RgbaImage& image) {
    // The 65535 cap keeps width × 4 within int for the rowstride argument below.
    if (image.width == 0 || image.height == 0 || image.width > 65535 || image.height > 65535 ||
        image.rgba.size() != static_cast<std::size_t>(image.width) * image.height * 4)
        return nullptr;
    // g_bytes_new copies the pixels, and the pixbuf keeps its own reference to the bytes, so
    // dropping this one leaves them alive for the pixbuf.
    GBytes* bytes = g_bytes_new(image.rgba.data(), image.rgba.size());
    GdkPixbuf* pixbuf = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(image.width),
                                                  static_cast<int>(image.height), static_cast<int>(image.width) * 4);
    g_bytes_unref(bytes);
    return pixbuf;
}

} // namespace platform::linux_desktop
