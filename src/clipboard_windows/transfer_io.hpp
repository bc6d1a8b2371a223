#pragma once
// The whole clipboard as one Transfer: the read and the write of the Windows formats.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include <platform/app.hpp>

#include "clipboard/transfer.hpp"

namespace nalvo::clipboard_windows {

// One Item from the text, HTML, the application's format and the listed files (or else the
// framework's clipboard image), taken at one sequence number.
platform::Result<clipboard::Transfer> read_clipboard(platform::App& app);

// Stages the files under the cache folder's "clipboard", then places every format.
platform::Status write_clipboard(platform::App& app, const clipboard::Transfer& transfer);

// The name a written file is staged under.
std::string sanitize_clipboard_file_name(std::string_view name);

// "<description> (os error N)", as file errors reach the page.
std::string os_error_text(const std::error_code& error);

} // namespace nalvo::clipboard_windows
