#pragma once
// What the framework is given when the application is built: fixed configuration, the
// capability of the built-in commands, the embedded assets and the default window icon.
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

struct WindowConfig {
    std::string label;
    std::string url;  // application path, served from the embedded assets
    std::string title;
    double width = 800;
    double height = 600;
    std::optional<double> min_width;
    std::optional<double> min_height;
    bool create = false;
    bool visible = false;
    bool decorations = true;
    bool transparent = false;
    bool skip_taskbar = false;
    bool shadow = true;
    bool focus = true;
    bool resizable = true;
    bool maximizable = true;
    bool minimizable = true;
    bool closable = true;
    bool focusable = true;
    bool center = false;
    bool fullscreen = false;
    bool maximized = false;
    bool always_on_top = false;
    bool always_on_bottom = false;
    bool drag_drop_enabled = false;
};

struct UpdaterConfig {
    std::vector<std::string> endpoints;
    std::string pubkey;
};

struct AppConfig {
    std::string product_name;
    std::string version;
    std::string identifier;
    std::vector<WindowConfig> windows;
    UpdaterConfig updater;
};

// Which built-in commands the pages of which windows may call.
struct Capability {
    std::string identifier;
    std::string description;
    std::vector<std::string> windows;   // labels; a trailing "*" matches any rest
    std::vector<std::string> commands;  // "<plugin>|<command>"

    bool applies_to(std::string_view label) const;
    bool allows(std::string_view label, std::string_view command) const;
};

struct RgbaImage {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::vector<std::uint8_t> rgba;
};

struct Asset {
    std::string key;                 // "/index.html"
    std::vector<std::uint8_t> bytes; // decompressed
};

// One resolved asset read in parts, so that a long video plays while it is read instead of
// being decoded whole first. Used by one thread at a time.
class AssetReader {
public:
    virtual ~AssetReader() = default;
    virtual const std::string& key() const = 0;
    virtual std::uint64_t size() const = 0;
    // Copies the bytes from `offset`, as many as fit in `out` and the asset holds (0 at or past
    // its end); the count, or none when the asset cannot be read.
    virtual std::optional<std::size_t> read(std::uint64_t offset, std::span<std::uint8_t> out) = 0;
    // Where the part of the asset as it is kept (a block) that holds `offset` ends: a read that
    // ends there leaves nothing decoded behind in the reader.
    virtual std::uint64_t part_end(std::uint64_t) const { return size(); }
    // Whether reading in order keeps a decoder between reads, about a compression window of memory.
    virtual bool keeps_decoder() const { return false; }
};

// The embedded web application as the asset protocol sees it. Safe to use from any thread.
class AssetSource {
public:
    virtual ~AssetSource() = default;
    virtual std::optional<Asset> resolve(std::string_view request_path) const = 0;
    // The asset that resolve() answers, to be read in parts. This default holds all of it.
    virtual std::unique_ptr<AssetReader> open(std::string_view request_path) const;
};

struct Context {
    AppConfig config;
    Capability capability;
    std::shared_ptr<const AssetSource> assets;
    std::optional<RgbaImage> default_window_icon;
    // The framework's page API scripts, injected before a window's own scripts, in order.
    std::vector<std::string> page_api_scripts;
};

} // namespace platform
