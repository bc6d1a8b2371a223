/*
 * Finds a file's MIME type by folding the extension's ASCII capitals to lower case and
 * binary-searching a table of extension and type pairs, with the generic type on any miss.
 */
#include "clipboard/mime.hpp"

#include <algorithm>
#include <string>
#include <utility>

#include <platform/utf8.hpp>

namespace nalvo::clipboard {

namespace {

// lower_bound needs these entries sorted by extension, and only lower-case extensions can ever
// match the folded key.
constexpr std::pair<std::string_view, std::string_view> kTable[] = {
#include "clipboard/mime_table.inc"
};

constexpr std::string_view kGeneric = "application/octet-stream";

} // namespace

std::string_view mime_for_extension(std::string_view extension) {
    std::string folded(extension);
    // Only ASCII letters fold, so "PNG" becomes "png".
    for (auto& c : folded)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    auto found = std::lower_bound(std::begin(kTable), std::end(kTable), folded,
                                  [](const auto& entry, const std::string& key) { return entry.first < key; });
    if (found != std::end(kTable) && found->first == folded) return found->second;
    return kGeneric;
}

std::string_view mime_for_path(const std::filesystem::path& path) {
    std::string extension = path.extension().string();
    // Covers no extension and a bare trailing dot, as in "file.".
    if (extension.size() <= 1) return kGeneric;
    extension.erase(0, 1);
    if (!platform::utf8::is_valid(extension)) return kGeneric;
    return mime_for_extension(extension);
}

} // namespace nalvo::clipboard
