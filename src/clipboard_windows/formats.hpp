#pragma once
// The byte layouts of the clipboard formats the shell reads and writes, as pure functions.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nalvo::clipboard_windows {

// "HTML Format": the header with four 10-digit byte offsets, the fragment between the
// StartFragment and EndFragment comments, and one NUL byte.
std::string html_format_document(std::string_view fragment);
// The same document for a fragment of `fragment_bytes` bytes, written into `out`, which holds
// html_format_document_size bytes; `fragment` writes the fragment at the place it is given.
std::size_t html_format_document_size(std::size_t fragment_bytes);
void write_html_format_document(char* out, std::size_t fragment_bytes, const std::function<void(char*)>& fragment);

// The number on the first line that begins with key and whose rest, trimmed, is an unsigned
// decimal (optional "+"); lines end at "\n" with one "\r" before it removed.
std::optional<std::uint64_t> html_fragment_offset(std::string_view text, std::string_view key);

// The fragment of an "HTML Format" document as a read answers it.
std::string html_from_clipboard(std::string_view raw);

// CF_UNICODETEXT bytes: whole units up to the first NUL, unpaired surrogates as U+FFFD.
std::string text_from_unicode_bytes(std::string_view bytes);

// The application's own format: UTF-8 (lossy) without its trailing NULs.
std::string nalvos_from_bytes(std::string_view bytes);

// CF_HDROP: a DROPFILES header (wide paths) and each path with its NUL, then one more NUL.
std::string dropfiles_block(const std::vector<std::filesystem::path>& paths);

} // namespace nalvo::clipboard_windows
