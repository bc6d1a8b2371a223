/*
 * Opens web addresses and local paths with the user's default handler through GIO, each call run
 * on the loop thread through call_status. A path is first turned into a file URI, and a path that
 * yields no URI is reported as invalid instead of being launched.
 */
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
        // g_file_get_uri can return null, which leaves the text empty.
        if (text.empty()) return fail("Failed to open " + path + ": not a valid path");
        return launch_uri(text);
    });
}

} // namespace platform::linux_desktop
