#include <gio/gio.h>

#include "desktop_impl.hpp"

namespace platform::linux_desktop {

namespace {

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

// Through the Win32 emulation, whose store the clipboard bridge keeps in step with the
// desktop's clipboard: one bounded fetch per change by another program serves the shell's
// rich read and these reads alike, and a program that never answers cannot hang them.
Result<std::string> LinuxClipboard::read_text() { return service_.read_text(); }

Status LinuxClipboard::write_text(const std::string& text) { return service_.write_text(text); }

Result<RgbaImage> LinuxClipboard::read_image() { return service_.read_image(); }

} // namespace platform::linux_desktop
