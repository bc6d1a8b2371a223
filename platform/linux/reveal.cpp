// Revealing files: the freedesktop file-manager interface selects them in their folders;
// without a file manager on the bus, the folders themselves are opened.
#include <set>

#include <gio/gio.h>

#include "desktop_impl.hpp"

namespace platform::linux_desktop {

namespace {

std::string file_uri(const std::filesystem::path& path) {
    GRef<GFile> file(g_file_new_for_path(path.c_str()));
    char* uri = g_file_get_uri(file.get());
    std::string text = uri ? uri : "";
    g_free(uri);
    return text;
}

Status show_items(const std::vector<std::filesystem::path>& paths) {
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (!bus) {
        std::string text = error ? error->message : "no session bus";
        g_clear_error(&error);
        return fail(text);
    }
    GVariantBuilder uris;
    g_variant_builder_init(&uris, G_VARIANT_TYPE("as"));
    for (const auto& path : paths) g_variant_builder_add(&uris, "s", file_uri(path).c_str());
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1",
        "ShowItems", g_variant_new("(ass)", &uris, ""), nullptr, G_DBUS_CALL_FLAGS_NONE, 3000, nullptr, &error);
    g_object_unref(bus);
    if (!reply) {
        std::string text = error ? error->message : "no file manager";
        g_clear_error(&error);
        return fail(text);
    }
    g_variant_unref(reply);
    return ok();
}

} // namespace

Status LinuxOpener::reveal(const std::vector<std::string>& paths) {
    auto resolved = resolve_reveal_paths(paths);
    if (!resolved) return fail(resolved.error());
    if (resolved->empty()) return ok();
    // A D-Bus call is safe off the loop thread; it must not hold the windows up.
    if (show_items(*resolved)) return ok();
    std::set<std::filesystem::path> folders;
    for (const auto& path : *resolved) folders.insert(path.parent_path());
    for (const auto& folder : folders) {
        auto opened = open_path(folder.string());
        if (!opened) return opened;
    }
    return ok();
}

} // namespace platform::linux_desktop
