/*
 * Converts clipboard payloads between UTF-8 strings and the byte layouts that Windows clipboard
 * formats use. These are NUL-terminated little-endian UTF-16 text, the CF_HTML document whose
 * header gives byte offsets of the whole document and of a marked fragment, and the DROPFILES
 * block of file paths. The writers build each layout in full. The readers accept loosely formed
 * input and fall back step by step, for example from header offsets to comment markers to
 * everything after the header. put_unit and units_of set the UTF-16 byte order explicitly, so the
 * output does not depend on the host.
 */
#include <platform/win32_clipboard_formats.hpp>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <optional>

#include <platform/utf8.hpp>

namespace platform::win32 {

namespace {

// The markers bracket the fragment inside the document; readers fall back to them when the header
// offsets are missing or unusable.
constexpr std::string_view kStartMarker = "<!--StartFragment-->";
constexpr std::string_view kEndMarker = "<!--EndFragment-->";
constexpr std::string_view kVersion = "Version:0.9\r\n";
constexpr std::string_view kOffsetKeys[] = {"StartHTML:", "EndHTML:", "StartFragment:", "EndFragment:"};
// Each offset is written as exactly ten zero-padded digits, so the header's length is fixed before
// any offset is known.
constexpr std::size_t kOffsetDigits = 10;

// Appends one UTF-16 unit low byte first, the little-endian order the clipboard formats here
// expect.
void put_unit(std::string& out, char16_t unit) {
    out += static_cast<char>(unit & 0xFF);
    out += static_cast<char>(unit >> 8);
}

std::u16string units_of(std::string_view bytes, bool big_endian) {
    std::u16string units;
    units.reserve(bytes.size() / 2);
    // Pairs bytes two at a time; an odd final byte is dropped.
    for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) {
        auto first = static_cast<unsigned char>(bytes[i]), second = static_cast<unsigned char>(bytes[i + 1]);
        units.push_back(static_cast<char16_t>(big_endian ? (first << 8) | second : first | (second << 8)));
    }
    return units;
}

std::string without_trailing_nuls(std::string text) {
    while (!text.empty() && text.back() == '\0') text.pop_back();
    return text;
}

// Programs put text/html as UTF-8, some (older browsers) as UTF-16 behind a byte order mark.
std::string html_text(std::string_view bytes) {
    // FF FE marks little-endian and FE FF big-endian UTF-16; the two-byte mark itself is skipped
    // before pairing.
    if (bytes.starts_with("\xFF\xFE") || bytes.starts_with("\xFE\xFF"))
        return without_trailing_nuls(utf8::from_utf16(units_of(bytes.substr(2), bytes[0] == '\xFE')));
    // A UTF-8 byte order mark is stripped so that it does not end up inside the document.
    if (bytes.starts_with("\xEF\xBB\xBF")) bytes.remove_prefix(3);
    return without_trailing_nuls(utf8::encode(utf8::decode_lossy(bytes)));
}

std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (auto& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    return out;
}

// The document with the fragment's place: the header's offsets are fixed-width, so the
// header's length is known before they are.
std::string cf_html(std::string_view before, std::string_view fragment, std::string_view after) {
    std::size_t header = kVersion.size();
    // Worked: the version line is 13 bytes and the four keys 44, plus four times 10 digits and
    // CRLF, giving a header of 105 bytes, which becomes StartHTML.
    for (auto key : kOffsetKeys) header += key.size() + kOffsetDigits + 2;
    std::size_t start_fragment = header + before.size();
    std::size_t end_fragment = start_fragment + fragment.size();
    // Order matches kOffsetKeys: StartHTML, EndHTML (the end of the whole document),
    // StartFragment, EndFragment.
    const std::size_t offsets[] = {header, end_fragment + after.size(), start_fragment, end_fragment};
    std::string out(kVersion);
    out.reserve(offsets[1] + 1);
    for (std::size_t i = 0; i < 4; ++i) {
        char digits[kOffsetDigits + 1];
        std::snprintf(digits, sizeof digits, "%010zu", offsets[i]);
        out.append(kOffsetKeys[i]).append(digits).append("\r\n");
    }
    out.append(before).append(fragment).append(after);
    // The trailing NUL comes after EndHTML and is not counted in it.
    out += '\0';
    return out;
}

// The position of an opening tag `<name` (followed by a space, "/" or ">"), in lower-cased text.
std::size_t find_tag(std::string_view lower, std::string_view name) {
    for (std::size_t at = lower.find(name); at != std::string_view::npos; at = lower.find(name, at + 1)) {
        std::size_t next = at + name.size();
        // Requiring a delimiter after the name keeps "<body" from matching "<bodyx"; a name at the
        // very end of the text is not a match.
        if (next < lower.size() && (lower[next] == '>' || lower[next] == '/' || lower[next] == ' ' ||
                                    lower[next] == '\t' || lower[next] == '\r' || lower[next] == '\n'))
            return at;
    }
    return std::string_view::npos;
}

std::optional<std::size_t> header_offset(std::string_view header, std::string_view key) {
    // Scans the header line by line; the key must start a line, and the first line whose value
    // parses wins.
    for (std::size_t line = 0; line < header.size();) {
        std::size_t end = std::min(header.find('\n', line), header.size());
        std::string_view text = header.substr(line, end - line);
        line = end + 1;
        if (!text.starts_with(key)) continue;
        text.remove_prefix(key.size());
        while (!text.empty() && (text.front() == ' ' || text.front() == '+')) text.remove_prefix(1);
        std::size_t value = 0;
        auto [rest, error] = std::from_chars(text.data(), text.data() + text.size(), value);
        if (error == std::errc() && rest != text.data()) return value;
    }
    return std::nullopt;
}

} // namespace

std::string unicode_text_bytes(std::string_view utf8) {
    std::string out;
    // The output ends with a UTF-16 NUL, that is, two zero bytes.
    for (char16_t unit : utf8::to_utf16(utf8)) put_unit(out, unit);
    put_unit(out, u'\0');
    return out;
}

std::string text_of_unicode_bytes(std::string_view bytes) {
    std::u16string units = units_of(bytes, false);
    // Stops at the first NUL unit, since the clipboard block may run past the text.
    units.resize(std::min(units.find(u'\0'), units.size()));
    return utf8::from_utf16(units);
}

std::string html_format_of(std::string_view bytes) {
    std::string html = html_text(bytes);
    // A document that already carries the markers keeps them and only gets a fresh header.
    if (auto start = html.find(kStartMarker); start != std::string::npos) {
        std::size_t begin = start + kStartMarker.size();
        if (auto end = html.find(kEndMarker, begin); end != std::string::npos)
            return cf_html(std::string_view(html).substr(0, begin), std::string_view(html).substr(begin, end - begin),
                           std::string_view(html).substr(end));
    }
    std::string lower = ascii_lower(html);
    std::size_t open = find_tag(lower, "<body");
    // The fragment is everything between the end of the first <body ...> tag and the last
    // "</body", with markers inserted around it.
    std::size_t open_end = open == std::string::npos ? open : lower.find('>', open);
    std::size_t close = lower.rfind("</body");
    if (open_end != std::string::npos && close != std::string::npos && close > open_end) {
        std::string_view text(html);
        return cf_html(std::string(text.substr(0, open_end + 1)) + std::string(kStartMarker),
                       text.substr(open_end + 1, close - open_end - 1),
                       std::string(kEndMarker) + std::string(text.substr(close)));
    }
    // Text with no usable body tags is treated as a bare fragment and wrapped in a minimal
    // document.
    return cf_html(std::string("<html><body>") + std::string(kStartMarker), html,
                   std::string(kEndMarker) + "</body></html>");
}

std::string fragment_of_html_format(std::string_view document) {
    // The header ends at the first '<'; offsets are read only from that prefix.
    std::string_view header = document.substr(0, std::min(document.find('<'), document.size()));
    auto start = header_offset(header, "StartFragment:");
    auto end = header_offset(header, "EndFragment:");
    std::string_view fragment;
    // Offsets are used only when they are ordered and lie within the document; otherwise the
    // markers are tried, then everything after the header.
    if (start && end && *start <= *end && *end <= document.size()) {
        fragment = document.substr(*start, *end - *start);
    } else if (auto marker = document.find(kStartMarker), close = document.find(kEndMarker);
               marker != std::string_view::npos && close != std::string_view::npos &&
               close >= marker + kStartMarker.size()) {
        fragment = document.substr(marker + kStartMarker.size(), close - marker - kStartMarker.size());
    } else {
        fragment = document.substr(header.size());
    }
    return without_trailing_nuls(utf8::encode(utf8::decode_lossy(fragment)));
}

std::string dropfiles_of(const std::vector<std::string>& utf8_paths) {
    std::string block;
    // pFiles (the list follows the 20-byte header), pt.x, pt.y, fNC, fWide
    for (std::uint32_t field : {20u, 0u, 0u, 0u, 1u})
        for (int shift = 0; shift < 32; shift += 8) block += static_cast<char>((field >> shift) & 0xFF);
    for (const auto& path : utf8_paths) {
        for (char16_t unit : utf8::path_to_utf16(path)) put_unit(block, unit);
        put_unit(block, u'\0');
    }
    // This extra NUL after the last path's own terminator ends the list, so an empty vector gives
    // two zero units after the header.
    put_unit(block, u'\0');
    return block;
}

std::vector<std::u16string> paths_of_dropfiles(std::string_view block) {
    std::vector<std::u16string> paths;
    if (block.size() < 20) return paths;
    auto u32 = [&](std::size_t at) {
        std::uint32_t v = 0;
        for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(block[at + i]);
        return v;
    };
    // pFiles gives where the list starts; an offset past the end of the block leaves the loop
    // unrun and returns no paths.
    std::size_t offset = u32(0);
    bool wide = u32(16) != 0;
    std::size_t step = wide ? 2 : 1;
    std::u16string current;
    for (std::size_t at = offset; at + step <= block.size(); at += step) {
        // Narrow lists are read one byte per unit, with each byte taken as its own code value.
        auto unit = static_cast<char16_t>(static_cast<unsigned char>(block[at]));
        if (wide) unit = static_cast<char16_t>(unit | (static_cast<unsigned char>(block[at + 1]) << 8));
        if (unit != 0) {
            current += unit;
            continue;
        }
        // A path that has no NUL before the block ends is not added.
        if (current.empty()) break;  // the list ends with an empty entry
        paths.push_back(std::move(current));
        current.clear();
    }
    return paths;
}

} // namespace platform::win32
