#pragma once
#include <filesystem>
#include <string>
#include <string_view>

#include <platform/result.hpp>

namespace platform {

// "<description> (os error N)", the form file-system failures reach the page in.
std::string os_error_text(int code);

// Creates or truncates the file and writes all of the bytes. extra_open_flags lets a caller
// add, say, O_NOFOLLOW where a link must never be written through.
Status write_whole_file(const std::filesystem::path& path, std::string_view bytes, int extra_open_flags = 0);

} // namespace platform
