#pragma once
// The whole clipboard as one Transfer: the read and the write of the Windows formats.
#include <cstdint>
#include <filesystem>
#include <functional>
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

// Removes the staging of every write but the newest, whose files may still be pasted; runs at
// start and, for the writes before the current one, at every write.
void prune_clipboard_staging(platform::App& app);

// The clock that names staging roots (nanoseconds since 1970); tests fix it.
void set_clipboard_staging_clock(std::function<std::uint64_t()> clock);

// The name a written file is staged under.
std::string sanitize_clipboard_file_name(std::string_view name);

// "<description> (os error N)", as file errors reach the page.
std::string os_error_text(const std::error_code& error);

} // namespace nalvo::clipboard_windows
