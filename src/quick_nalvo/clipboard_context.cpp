// What the clipboard holds when a quick-capture window opens: its trimmed text, whether an
// image is on it and whether the text is a web address.
#include "quick_nalvo/quick_nalvo.hpp"

#include <platform/utf8.hpp>

namespace nalvo {

namespace {

// The code point that starts at i and its length; none for bytes that are not valid UTF-8.
std::optional<std::pair<std::uint32_t, std::size_t>> decode_at(std::string_view text, std::size_t i) {
    auto c = static_cast<unsigned char>(text[i]);
    std::size_t length = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    if (!length || i + length > text.size()) return std::nullopt;
    std::uint32_t point = length == 1 ? c : c & (0x7f >> length);
    for (std::size_t k = 1; k < length; ++k) {
        auto next = static_cast<unsigned char>(text[i + k]);
        if ((next >> 6) != 2) return std::nullopt;
        point = (point << 6) | (next & 0x3f);
    }
    return std::pair{point, length};
}

} // namespace

std::string trim_white_space(std::string_view text) {
    std::size_t begin = 0;
    while (begin < text.size()) {
        auto decoded = decode_at(text, begin);
        if (!decoded || !platform::utf8::is_white_space(decoded->first)) break;
        begin += decoded->second;
    }
    std::size_t end = text.size();
    while (end > begin) {
        // Step back to the lead byte of the last character (at most four bytes).
        std::size_t start = end - 1;
        while (start > begin && end - start < 4 && (static_cast<unsigned char>(text[start]) >> 6) == 2) --start;
        auto decoded = decode_at(text, start);
        if (!decoded || start + decoded->second != end || !platform::utf8::is_white_space(decoded->first)) break;
        end = start;
    }
    return std::string(text.substr(begin, end - begin));
}

bool is_url_text(std::string_view text) { return text.starts_with("http://") || text.starts_with("https://"); }

ClipboardContext read_clipboard_context(platform::App& app) {
    ClipboardContext context;
    auto text = app.clipboard().read_text();
    context.hasImage = app.clipboard().read_image().has_value();
    context.text = trim_white_space(text ? *text : std::string());
    context.isUrl = is_url_text(context.text);
    return context;
}

platform::Json clipboard_context_json(const ClipboardContext& context) {
    return platform::Json{{"text", context.text}, {"hasImage", context.hasImage}, {"isUrl", context.isUrl}};
}

} // namespace nalvo
