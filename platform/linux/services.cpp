#include <gio/gio.h>

#include "desktop_impl.hpp"

namespace platform::linux_desktop {

namespace {

constexpr const char* kClipboardEmpty =
    "The clipboard contents were not available in the requested format or the clipboard is empty.";

Status launch_uri(const std::string& uri) {
    GError* error = nullptr;
    // GIO finds the user's default handler and starts it directly: no shell ever sees the address.
    if (!g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &error)) {
        std::string text = error ? error->message : "no handler";
        g_clear_error(&error);
        return fail("Failed to open " + uri + ": " + text);
    }
    return ok();
}

} // namespace

Status LinuxOpener::open_url(const std::string& url) {
    return desktop_.loop().call_status([url] { return launch_uri(url); });
}

Status LinuxOpener::open_path(const std::string& path) {
    return desktop_.loop().call_status([path]() -> Status {
        GRef<GFile> file(g_file_new_for_path(path.c_str()));
        char* uri = g_file_get_uri(file.get());
        std::string text = uri ? uri : "";
        g_free(uri);
        if (text.empty()) return fail("Failed to open " + path + ": not a valid path");
        return launch_uri(text);
    });
}

Result<std::string> LinuxClipboard::read_text() {
    return desktop_.loop().call<Result<std::string>>(
        []() -> Result<std::string> {
            GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
            gchar* text = gtk_clipboard_wait_for_text(clipboard);
            if (!text) return fail(kClipboardEmpty);
            std::string out(text);
            g_free(text);
            return out;
        },
        fail("the desktop's event loop did not answer in time"));
}

Status LinuxClipboard::write_text(const std::string& text) {
    return desktop_.loop().call_status([text]() -> Status {
        GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
        gtk_clipboard_set_text(clipboard, text.data(), static_cast<gint>(text.size()));
        // Lets a clipboard manager keep the text after this program ends.
        gtk_clipboard_set_can_store(clipboard, nullptr, 0);
        return ok();
    });
}

Result<RgbaImage> LinuxClipboard::read_image() {
    return desktop_.loop().call<Result<RgbaImage>>(
        []() -> Result<RgbaImage> {
            GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
            GRef<GdkPixbuf> pixbuf(gtk_clipboard_wait_for_image(clipboard));
            if (!pixbuf) return fail(kClipboardEmpty);
            if (gdk_pixbuf_get_bits_per_sample(pixbuf.get()) != 8 || gdk_pixbuf_get_colorspace(pixbuf.get()) != GDK_COLORSPACE_RGB)
                return fail("unsupported clipboard image format");
            int width = gdk_pixbuf_get_width(pixbuf.get());
            int height = gdk_pixbuf_get_height(pixbuf.get());
            int stride = gdk_pixbuf_get_rowstride(pixbuf.get());
            int channels = gdk_pixbuf_get_n_channels(pixbuf.get());
            bool alpha = gdk_pixbuf_get_has_alpha(pixbuf.get());
            const guchar* pixels = gdk_pixbuf_read_pixels(pixbuf.get());
            RgbaImage image;
            image.width = static_cast<std::uint32_t>(width);
            image.height = static_cast<std::uint32_t>(height);
            image.rgba.resize(static_cast<std::size_t>(width) * height * 4);
            for (int y = 0; y < height; ++y) {
                const guchar* row = pixels + static_cast<std::ptrdiff_t>(y) * stride;
                for (int x = 0; x < width; ++x) {
                    const guchar* p = row + x * channels;
                    auto* out = &image.rgba[(static_cast<std::size_t>(y) * width + x) * 4];
                    out[0] = p[0];
                    out[1] = p[1];
                    out[2] = p[2];
                    out[3] = alpha ? p[3] : 255;
                }
            }
            return image;
        },
        fail("the desktop's event loop did not answer in time"));
}

} // namespace platform::linux_desktop
