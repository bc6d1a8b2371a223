/*
 * Builds the fixed application context the platform layer runs with: the embedded web assets and
 * how request paths map onto them, two window configurations, the command permission list, the
 * updater settings, the decoded window icon and the page scripts. Request paths go through
 * resolve_entry, which tries a fixed list of candidate keys normalised by key_of. resolve_asset
 * then loads the whole entry, while EmbeddedAssets::open wraps it in a reader for block-by-block
 * reads. generated_context checks the version with is_semantic_version first and builds nothing
 * else when it does not parse.
 */
#include "context/context.hpp"

#include <algorithm>
#include <cctype>
#include <cstring>

#include <png.h>

#include <platform/url.hpp>

#include "scripts/embedded.hpp"

#if !defined(NALVO_UPDATE_ENDPOINT) || !defined(NALVO_UPDATE_PUBKEY)
#error "NALVO_UPDATE_ENDPOINT and NALVO_UPDATE_PUBKEY must be set by the build"
#endif

namespace nalvo {

namespace {

using platform::percent_decode;

// Components joined with "/" behind a leading "/"; a backslash separates too, and empty
// components vanish.
std::string key_of(std::string_view path) {
    std::string key;
    std::size_t start = 0;
    // Running i up to size() inclusive lets the end of the string close the last component just as
    // a separator does.
    for (std::size_t i = 0; i <= path.size(); ++i) {
        if (i == path.size() || path[i] == '/' || path[i] == '\\') {
            // Only non-empty components are kept, so "a//b/" and "\a\b" both give "/a/b".
            if (i > start) {
                key += '/';
                key.append(path.substr(start, i - start));
            }
            start = i + 1;
        }
    }
    // An empty path, or one made only of separators, maps to the root key "/".
    return key.empty() ? "/" : key;
}

} // namespace

const assets::AssetEntry* resolve_entry(const assets::AssetTable& table, std::string_view request_path) {
    // Only a single literal trailing slash is dropped here; any further empty components are
    // discarded later by key_of.
    if (!request_path.empty() && request_path.back() == '/') request_path.remove_suffix(1);
    std::string path = percent_decode(request_path);
    // A request for "/" is already empty after the trailing-slash step and becomes "index.html"
    // below; "/docs" becomes "docs" here.
    if (!path.empty() && path.front() == '/') path.erase(0, 1);
    if (path.empty()) path = "index.html";
    // For "docs" the candidates are "docs", "docs.html", "docs/index.html", then "index.html", so
    // any unmatched path falls back to the root page when the table has one.
    const std::string candidates[] = {path, path + ".html", path + "/index.html", "index.html"};
    for (const auto& candidate : candidates)
        if (const auto* entry = assets::find_asset(table, key_of(candidate))) return entry;
    // Reached only when even "index.html" is absent from the table.
    return nullptr;
}

std::optional<platform::Asset> resolve_asset(const assets::AssetTable& table, std::string_view request_path) {
    const auto* entry = resolve_entry(table, request_path);
    if (!entry) return std::nullopt;
    // load_entry reads the whole entry into memory; a failed load gives std::nullopt, the same as
    // an unknown path.
    auto bytes = assets::load_entry(table, *entry);
    if (!bytes) return std::nullopt;
    // The asset is named by the matched entry's key, not by the request path.
    return platform::Asset{std::string(entry->key), std::move(*bytes)};
}

namespace {

// Adapts the table's EntryReader to the platform AssetReader interface: every call forwards to
// reader_ except key(), which returns the copy of the entry key taken at construction.
class EmbeddedAssetReader final : public platform::AssetReader {
public:
    EmbeddedAssetReader(const assets::AssetTable& table, const assets::AssetEntry& entry)
        : key_(entry.key), reader_(table, entry) {}
    const std::string& key() const override { return key_; }
    std::uint64_t size() const override { return reader_.size(); }
    std::optional<std::size_t> read(std::uint64_t offset, std::span<std::uint8_t> out) override {
        return reader_.read(offset, out);
    }
    std::uint64_t part_end(std::uint64_t offset) const override { return reader_.part_end(offset); }
    bool keeps_decoder() const override { return reader_.keeps_decoder(); }

private:
    std::string key_;
    assets::EntryReader reader_;
};

} // namespace

std::optional<platform::Asset> EmbeddedAssets::resolve(std::string_view request_path) const {
    return resolve_asset(table_, request_path);
}

// Uses the same candidate order as resolve but reads no bytes up front; nullptr only when no
// candidate, the index.html fallback included, exists.
std::unique_ptr<platform::AssetReader> EmbeddedAssets::open(std::string_view request_path) const {
    const auto* entry = resolve_entry(table_, request_path);
    if (!entry) return nullptr;
    return std::make_unique<EmbeddedAssetReader>(table_, *entry);
}

// Both windows start hidden and undecorated; the second is transparent, kept off the taskbar, and
// loads the same page at the "#/quick-nalvo" hash route.
std::vector<platform::WindowConfig> configured_windows() {
    platform::WindowConfig main;
    main.label = "main";
    main.url = "/";
    main.title = "Nalvo";
    main.width = 1280;
    main.height = 800;
    main.min_width = 720;
    main.min_height = 480;
    main.visible = false;
    main.decorations = false;
    main.transparent = false;
    main.skip_taskbar = false;
    main.shadow = true;
    main.focus = true;
    main.resizable = true;

    // The quick window cannot be resized and leaves its minimum size at WindowConfig's defaults.
    platform::WindowConfig quick;
    quick.label = "quick-nalvo";
    quick.url = "/#/quick-nalvo";
    quick.title = "Nalvo \u2014 Quick Nalvo";
    quick.width = 676;
    quick.height = 700;
    quick.visible = false;
    quick.decorations = false;
    quick.transparent = true;
    quick.skip_taskbar = true;
    quick.shadow = false;
    quick.focus = false;
    quick.resizable = false;
    return {main, quick};
}

platform::Capability shell_capability() {
    platform::Capability capability;
    capability.identifier = "nalvo3-desktop";
    capability.description = "Nalvo \u2014 Windows desktop shell (global-hotkey Quick Nalvo)";
    // The last entry ends in "*", a pattern rather than a single window label.
    capability.windows = {"main", "quick-nalvo", "quick-nalvo-review-*"};
    const std::pair<const char*, std::vector<const char*>> groups[] = {
        {"app",
         {"bundle_type", "identifier", "name", "register_listener", "remove_listener", "supports_multiple_windows",
          "framework_version", "version"}},
        {"event", {"emit", "emit_to", "listen", "unlisten"}},
        {"image", {"from_bytes", "from_path", "new", "rgba", "size"}},
        {"menu",
         {"append",
          "create_default",
          "get",
          "insert",
          "is_checked",
          "is_enabled",
          "items",
          "new",
          "popup",
          "prepend",
          "remove",
          "remove_at",
          "set_accelerator",
          "set_as_app_menu",
          "set_as_help_menu_for_nsapp",
          "set_as_window_menu",
          "set_as_windows_menu_for_nsapp",
          "set_checked",
          "set_enabled",
          "set_icon",
          "set_text",
          "text"}},
        {"path",
         {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve", "resolve_directory"}},
        {"resources", {"close"}},
        {"tray",
         {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template", "set_icon_with_as_template",
          "set_menu", "set_show_menu_on_left_click", "set_temp_dir_path", "set_title", "set_tooltip", "set_visible"}},
        {"webview",
         {"create_webview_window", "get_all_webviews", "internal_toggle_devtools", "webview_position", "webview_size"}},
        {"window",
         {"activity_name",
          "available_monitors",
          "close",
          "current_monitor",
          "cursor_position",
          "get_all_windows",
          "inner_position",
          "inner_size",
          "internal_toggle_maximize",
          "is_always_on_top",
          "is_closable",
          "is_decorated",
          "is_enabled",
          "is_focused",
          "is_fullscreen",
          "is_maximizable",
          "is_maximized",
          "is_minimizable",
          "is_minimized",
          "is_resizable",
          "is_visible",
          "maximize",
          "minimize",
          "monitor_from_point",
          "outer_position",
          "outer_size",
          "primary_monitor",
          "scale_factor",
          "scene_identifier",
          "set_focus",
          "show",
          "start_dragging",
          "theme",
          "title",
          "toggle_maximize",
          "unmaximize",
          "unminimize"}},
        {"autostart", {"disable", "enable", "is_enabled"}},
        {"clipboard", {"read_image", "read_text", "write_text"}},
        {"global-shortcut", {"is_registered", "register", "unregister"}},
        {"opener", {"open_url"}},
    };
    // Each plugin's names are flattened into "plugin|command" strings, for example "event|emit"
    // and "global-shortcut|register", in the order of the groups array.
    for (const auto& [plugin, names] : groups)
        for (const char* name : names) capability.commands.push_back(std::string(plugin) + "|" + name);
    return capability;
}

// Both values come from build-time macros; the #error near the includes stops the build when
// either is undefined, so no default exists.
platform::UpdaterConfig updater_settings() { return {{NALVO_UPDATE_ENDPOINT}, NALVO_UPDATE_PUBKEY}; }

std::optional<platform::RgbaImage> decode_png_icon(std::string_view png) {
    png_image image;
    // The simplified libpng API needs a zeroed png_image with its version set before the first
    // call.
    std::memset(&image, 0, sizeof image);
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_memory(&image, png.data(), png.size())) return std::nullopt;
    // Set after begin_read so libpng converts whatever the file stores into 8-bit RGBA when
    // finishing.
    image.format = PNG_FORMAT_RGBA;
    platform::RgbaImage out;
    out.width = image.width;
    out.height = image.height;
    // PNG_IMAGE_SIZE uses the format just set, so the buffer is width * height * 4 bytes, e.g. 32
    // * 32 * 4 = 4096 for a 32-pixel icon.
    out.rgba.resize(PNG_IMAGE_SIZE(image));
    // A row stride of 0 asks for tightly packed rows; RGBA output uses no colormap.
    if (!png_image_finish_read(&image, nullptr, out.rgba.data(), 0, nullptr)) {
        // Releases libpng's read state before reporting the failure.
        png_image_free(&image);
        return std::nullopt;
    }
    // A zero-sized image yields no icon even when decoding succeeded.
    if (out.width == 0 || out.height == 0) return std::nullopt;
    return out;
}

std::optional<platform::RgbaImage> default_window_icon() { return decode_png_icon(scripts::window_icon_png()); }

bool is_semantic_version(std::string_view text) {
    // Reads a run of digits at i and moves i past it; an empty run fails, and so does a
    // multi-digit number with a leading zero, so "0" passes but "01" fails.
    auto number = [&](std::size_t& i) {
        std::size_t start = i;
        while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i]))) ++i;
        if (i == start) return false;
        return !(text[start] == '0' && i - start > 1);
    };
    std::size_t i = 0;
    // Exactly three numbers joined by two dots: "1.0.10" passes, while "1.0" fails when the second
    // dot is looked for at the end of the text.
    for (int part = 0; part < 3; ++part) {
        if (!number(i)) return false;
        if (part < 2) {
            if (i >= text.size() || text[i] != '.') return false;
            ++i;
        }
    }
    if (i == text.size()) return true;
    // Anything after the patch number must start with '-' or '+'; "1.0.10x" fails here.
    if (text[i] != '-' && text[i] != '+') return false;
    auto rest = text.substr(i + 1);
    // The suffix must be non-empty and hold only letters, digits, '.', '-' and '+', so
    // "1.0.0-rc.1+build.5" passes but "1.0.0-" and "1.0.0-rc_1" fail.
    return !rest.empty() && std::all_of(rest.begin(), rest.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == '+';
    });
}

platform::Result<platform::Context> generated_context(const assets::AssetTable& table) {
    // The version is checked before anything is filled in, so a bad kAppVersion fails the whole
    // context.
    if (!is_semantic_version(kAppVersion)) return platform::fail("invalid version " + std::string(kAppVersion));
    platform::Context context;
    context.config.product_name = std::string(kProductName);
    context.config.version = std::string(kAppVersion);
    context.config.identifier = std::string(kAppIdentifier);
    context.config.windows = configured_windows();
    context.config.updater = updater_settings();
    context.capability = shell_capability();
    // EmbeddedAssets keeps a reference to table, so the caller's table must outlive the returned
    // context and everything holding its asset source.
    context.assets = std::make_shared<EmbeddedAssets>(table);
    // An unreadable icon leaves default_window_icon empty instead of failing the context.
    context.default_window_icon = default_window_icon();
    context.page_api_scripts = {std::string(scripts::page_api()), std::string(scripts::opener_links())};
    return context;
}

} // namespace nalvo
