#pragma once
// The MIME type of a file from its extension, compared without regard to case.
#include <filesystem>
#include <string_view>

namespace nalvo::clipboard {

// "application/octet-stream" when the path has no extension, one that is not valid UTF-8
// or one that the table lacks.
std::string_view mime_for_path(const std::filesystem::path& path);
std::string_view mime_for_extension(std::string_view extension);

} // namespace nalvo::clipboard
