#pragma once
// The names under which downloads and attachments are saved, and which of them may be opened.
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <platform/result.hpp>

namespace nalvo::downloads {

inline constexpr const char* kFileNameHeader = "x-file-name";
inline constexpr const char* kUnsupportedAttachmentType =
    "This file type cannot be opened directly. Use Download all to save it instead.";

// The percent-decoded "x-file-name" value as UTF-8 (invalid sequences become U+FFFD); the
// empty name when the header is absent or holds a byte other than a tab or visible ASCII.
std::string decode_file_name_header(const std::map<std::string, std::string>& headers);

// The last path component with control and reserved characters replaced by "_", trimmed,
// without trailing dots and spaces; "attachment" when nothing is left.
std::string sanitize_file_name(std::string_view name);

// Stem and extension (with its dot) of a cleaned name; a leading dot is part of the stem.
std::pair<std::string, std::string> split_extension(const std::string& name);

// Success when the cleaned name's extension is one of the types that may be opened.
platform::Status check_attachment_extension(std::string_view name);

} // namespace nalvo::downloads
