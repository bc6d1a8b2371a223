#pragma once
// The application context: everything about the shell that is fixed when it is built.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <platform/context.hpp>
#include <platform/result.hpp>

#include "assets/asset_table.hpp"

namespace nalvo {

inline constexpr std::string_view kAppIdentifier = "com.dorvanel.app.nalvo3.direct";
inline constexpr std::string_view kAppVersion = "1.0.10";
inline constexpr std::string_view kProductName = "Nalvo";

// The embedded web application as the asset protocol serves it.
class EmbeddedAssets final : public platform::AssetSource {
public:
    explicit EmbeddedAssets(const assets::AssetTable& table) : table_(table) {}
    std::optional<platform::Asset> resolve(std::string_view request_path) const override;
    // Reads blocks as they are asked for, never the whole file at once.
    std::unique_ptr<platform::AssetReader> open(std::string_view request_path) const override;
    std::optional<std::vector<std::uint8_t>> lookup(std::string_view key) const {
        return assets::load_asset(table_, key);
    }
    const assets::AssetTable& table() const { return table_; }

private:
    const assets::AssetTable& table_;
};

// Request path -> (resolved key, bytes): trailing "/" dropped, percent-decoded, then the path,
// path.html, path/index.html and index.html in turn.
std::optional<platform::Asset> resolve_asset(const assets::AssetTable& table, std::string_view request_path);
// The entry that resolve_asset reads, without reading it.
const assets::AssetEntry* resolve_entry(const assets::AssetTable& table, std::string_view request_path);

std::vector<platform::WindowConfig> configured_windows();
platform::Capability shell_capability();
platform::UpdaterConfig updater_settings();
// The default window icon, decoded from the embedded PNG; none when it cannot be read.
std::optional<platform::RgbaImage> default_window_icon();
std::optional<platform::RgbaImage> decode_png_icon(std::string_view png);

// A semantic version "MAJOR.MINOR.PATCH[-pre][+build]".
bool is_semantic_version(std::string_view text);

// The whole context, built once on the context thread.
platform::Result<platform::Context> generated_context(const assets::AssetTable& table);

} // namespace nalvo
