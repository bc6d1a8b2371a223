/*
 * Builds and parses the byte layouts of the clipboard formats: the "HTML Format" document with its
 * offset header, CF_UNICODETEXT bytes, the application's NUL-ended format and the CF_HDROP block.
 * The HTML writer measures its header once with zero offsets, which works because every offset is
 * padded to ten digits, so all offsets are known before the fragment is written. Reading finds the
 * StartFragment and EndFragment offsets in a lossy copy of the text but cuts the raw bytes, and
 * falls back to everything from the first '<'.
 */
#include "clipboard_windows/formats.hpp"

#include <algorithm>
#include <cstdio>
#include <limits>

#include <platform/utf8.hpp>

#include "clipboard_windows/clipboard_win32.hpp"

namespace nalvo::clipboard_windows {

namespace {

constexpr std::string_view kFragmentStart = "<html><body><!--StartFragment-->";
constexpr std::string_view kFragmentEnd = "<!--EndFragment--></body></html>";

// Each %010zu pads to ten digits, so the header is 105 bytes for any offsets below 10^10; that
// fixed length is what lets callers measure it with zeros.
std::string html_header(std::size_t start_html, std::size_t end_html, std::size_t start_fragment,
                        std::size_t end_fragment) {
    char buffer[128];
    int n = std::snprintf(
        buffer, sizeof buffer,
        "Version:0.9\r\nStartHTML:%010zu\r\nEndHTML:%010zu\r\nStartFragment:%010zu\r\nEndFragment:%010zu\r\n",
        start_html, end_html, start_fragment, end_fragment);
    return std::string(buffer, static_cast<std::size_t>(n));
}

// The UTF-8 length of a Unicode White_Space character at the front (or back) of text, else 0.
constexpr std::string_view kWhiteSpace[] = {"\t",     "\n",     "\v",     "\f",     "\r",     " ",      "\u0085",
                                            "\u00A0", "\u1680", "\u2000", "\u2001", "\u2002", "\u2003", "\u2004",
                                            "\u2005", "\u2006", "\u2007", "\u2008", "\u2009", "\u200A", "\u2028",
                                            "\u2029", "\u202F", "\u205F", "\u3000"};

// Answers the length of the first table entry that matches, e.g. 2 for U+00A0; callers loop to
// strip a run of them.
std::size_t leading_space(std::string_view text) {
    for (auto space : kWhiteSpace)
        if (text.starts_with(space)) return space.size();
    return 0;
}

std::size_t trailing_space(std::string_view text) {
    for (auto space : kWhiteSpace)
        if (text.ends_with(space)) return space.size();
    return 0;
}

// Trimming happens before the '+' is taken, so "+42" gives 42 but "+ 42" fails; the overflow test
// rejects a digit before value * 10 + digit could wrap.
std::optional<std::uint64_t> parse_unsigned(std::string_view text) {
    while (auto n = leading_space(text)) text.remove_prefix(n);
    while (auto n = trailing_space(text)) text.remove_suffix(n);
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        unsigned digit = static_cast<unsigned>(c - '0');
        if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}

std::string lossy(std::string_view bytes) { return platform::utf8::encode(platform::utf8::decode_lossy(bytes)); }

std::string strip_trailing_nuls(std::string text) {
    while (!text.empty() && text.back() == '\0') text.pop_back();
    return text;
}

} // namespace

// Header, both markers (32 bytes each) and one NUL: a 10-byte fragment gives 105 + 32 + 10 + 32 +
// 1 = 180 bytes.
std::size_t html_format_document_size(std::size_t fragment_bytes) {
    return html_header(0, 0, 0, 0).size() + kFragmentStart.size() + fragment_bytes + kFragmentEnd.size() + 1;
}

// StartHTML is the header length 105, StartFragment 137, EndFragment 137 + n and EndHTML 169 + n,
// so EndHTML stops before the trailing NUL.
void write_html_format_document(char* out, std::size_t fragment_bytes, const std::function<void(char*)>& fragment) {
    std::size_t header = html_header(0, 0, 0, 0).size();
    std::size_t start_fragment = header + kFragmentStart.size();
    std::size_t end_fragment = start_fragment + fragment_bytes;
    std::size_t end_html = end_fragment + kFragmentEnd.size();
    std::string filled = html_header(header, end_html, start_fragment, end_fragment);
    out = std::copy(filled.begin(), filled.end(), out);
    out = std::copy(kFragmentStart.begin(), kFragmentStart.end(), out);
    // The callback must write exactly fragment_bytes bytes; the end marker goes at out +
    // fragment_bytes whatever it wrote.
    fragment(out);
    out = std::copy(kFragmentEnd.begin(), kFragmentEnd.end(), out + fragment_bytes);
    *out = '\0';
}

// Sized in advance, so the writer's final NUL lands inside the string.
std::string html_format_document(std::string_view fragment) {
    std::string document(html_format_document_size(fragment.size()), '\0');
    write_html_format_document(document.data(), fragment.size(),
                               [&](char* at) { std::copy(fragment.begin(), fragment.end(), at); });
    return document;
}

std::optional<std::uint64_t> html_fragment_offset(std::string_view text, std::string_view key) {
    while (!text.empty()) {
        auto end = text.find('\n');
        std::string_view line = text.substr(0, end);
        // A last line without "\n" ends the scan; its "\r" stays, but parse_unsigned trims it as
        // white space.
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
        if (end != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
        // The key must match exactly and case-sensitively; a matching line whose value does not
        // parse is passed over and the search goes on.
        if (line.substr(0, key.size()) != key) continue;
        if (auto value = parse_unsigned(line.substr(key.size()))) return value;
    }
    return std::nullopt;
}

// Offsets count bytes of the producer's data, so the slice is taken from raw, not from the lossy
// copy, whose length may differ; e.g. offsets 137 and 147 cut 10 raw bytes.
std::string html_from_clipboard(std::string_view raw) {
    std::string text = lossy(raw);
    auto start = html_fragment_offset(text, "StartFragment:");
    auto end = html_fragment_offset(text, "EndFragment:");
    if (start && end && *start <= *end && *end <= raw.size())
        return lossy(raw.substr(static_cast<std::size_t>(*start), static_cast<std::size_t>(*end - *start)));
    // No usable offsets: the lossy text from its first '<', or all of it when there is none.
    auto first = text.find('<');
    return strip_trailing_nuls(first == std::string::npos ? text : text.substr(first));
}

// Little-endian pairs; an odd last byte is dropped, and "A\0B\0\0\0" gives "AB".
std::string text_from_unicode_bytes(std::string_view bytes) {
    std::u16string units;
    units.reserve(bytes.size() / 2);
    for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) {
        auto unit = static_cast<char16_t>(static_cast<unsigned char>(bytes[i]) |
                                          (static_cast<unsigned char>(bytes[i + 1]) << 8));
        if (unit == 0) break;
        units.push_back(unit);
    }
    return platform::utf8::from_utf16(units);
}

std::string nalvos_from_bytes(std::string_view bytes) { return strip_trailing_nuls(lossy(bytes)); }

// Five little-endian 32-bit fields: pFiles 20 puts the list just past the header, fWide 1 marks
// UTF-16 names; with no paths the block is 22 bytes.
std::string dropfiles_block(const std::vector<std::filesystem::path>& paths) {
    std::string block;
    auto put32 = [&](std::uint32_t v) {
        for (int i = 0; i < 4; ++i) block += static_cast<char>((v >> (8 * i)) & 0xFF);
    };
    put32(20);  // pFiles
    put32(0);   // pt.x
    put32(0);   // pt.y
    put32(0);   // fNC
    put32(1);   // fWide
    for (const auto& path : paths) {
        for (char16_t unit : platform::utf8::path_to_utf16(path.native())) {
            block += static_cast<char>(unit & 0xFF);
            block += static_cast<char>(unit >> 8);
        }
        block += std::string(2, '\0');
    }
    block += std::string(2, '\0');
    return block;
}

} // namespace nalvo::clipboard_windows
