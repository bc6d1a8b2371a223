#pragma once
// Pixels between gdk-pixbuf and the framework's RGBA images. Safe from any thread (each call
// works on its own pixbuf).
#include <gdk-pixbuf/gdk-pixbuf.h>

#include <platform/context.hpp>
#include <platform/result.hpp>

namespace platform::linux_desktop {

// 8-bit RGB or RGBA pixbufs only; a pixbuf without alpha comes out opaque.
Result<RgbaImage> rgba_of_pixbuf(GdkPixbuf* pixbuf);
// A pixbuf holding a copy of the pixels; null when the image's buffer does not match its size.
GdkPixbuf* new_pixbuf_of_rgba(const RgbaImage& image);

} // namespace platform::linux_desktop
