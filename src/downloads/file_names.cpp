/*
 * Turns page-supplied file names into names that can be saved under, and decides which saved
 * attachments may be opened. decode_file_name_header reads the raw header, sanitize_file_name
 * cleans the result, split_extension separates the extension that duplicate numbering keeps, and
 * check_attachment_extension matches it against a fixed list of types.
 */
#include "downloads/file_names.hpp"

#include <array>

#include <platform/url.hpp>
#include <platform/utf8.hpp>

namespace nalvo::downloads {

namespace {

bool is_replaced(char32_t c) {
    // C0 controls, DEL and C1 controls are replaced, together with the characters Windows forbids
    // in file names; path separators are handled earlier by cutting the name.
    if (c <= 0x1F || (c >= 0x7F && c <= 0x9F)) return true;
    switch (c) {
    case '<':
    case '>':
    case ':':
    case '"':
    case '|':
    case '?':
    case '*': return true;
    default: return false;
    }
}

constexpr std::array<std::string_view, 24> kOpenableExtensions{
    "pdf", "epub", "txt", "csv", "rtf",  "doc", "docx", "xls", "xlsx", "ppt", "pptx", "odt",
    "ods", "odp",  "png", "jpg", "jpeg", "gif", "webp", "mp3", "m4a",  "wav", "mp4",  "mov"};

} // namespace

std::string decode_file_name_header(const std::map<std::string, std::string>& headers) {
    auto found = headers.find(kFileNameHeader);
    if (found == headers.end()) return {};
    // Any byte other than a tab or printable ASCII rejects the whole header, so non-ASCII names
    // must arrive percent-encoded.
    for (unsigned char c : found->second)
        if (c != '\t' && (c < 32 || c > 126)) return {};
    return platform::utf8::encode(platform::utf8::decode_lossy(platform::percent_decode(found->second)));
}

std::string sanitize_file_name(std::string_view name) {
    auto text = platform::utf8::decode_lossy(name);
    // Only the text after the last slash or backslash is kept, so "..\..\x.pdf" becomes "x.pdf".
    auto slash = text.find_last_of(U"/\\");
    if (slash != std::u32string::npos) text.erase(0, slash + 1);
    for (auto& c : text)
        if (is_replaced(c)) c = U'_';
    std::size_t begin = 0, end = text.size();
    while (begin < end && platform::utf8::is_white_space(text[begin])) ++begin;
    while (end > begin && platform::utf8::is_white_space(text[end - 1])) --end;
    while (end > begin && (text[end - 1] == U'.' || text[end - 1] == U' ')) --end;
    if (begin == end) return "attachment";
    return platform::utf8::encode(std::u32string_view(text).substr(begin, end - begin));
}

std::pair<std::string, std::string> split_extension(const std::string& name) {
    auto dot = name.rfind('.');
    // A dot at index 0 means no extension: ".env" splits into ".env" and "".
    if (dot == std::string::npos || dot == 0) return {name, ""};
    return {name.substr(0, dot), name.substr(dot)};
}

platform::Status check_attachment_extension(std::string_view name) {
    auto [stem, extension] = split_extension(sanitize_file_name(name));
    // A name without an extension, or with a bare dot, is refused.
    if (extension.size() < 2) return platform::fail(kUnsupportedAttachmentType);
    std::string lowered = extension.substr(1);
    // Lower-casing lets "REPORT.PDF" match "pdf".
    for (auto& c : lowered)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    for (auto known : kOpenableExtensions)
        if (lowered == known) return platform::ok();
    return platform::fail(kUnsupportedAttachmentType);
}

} // namespace nalvo::downloads
