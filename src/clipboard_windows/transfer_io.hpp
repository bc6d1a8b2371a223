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

// The size limits of a read and a write; the commands use these, tests pass smaller ones.
struct ReadLimits {
    std::size_t file_bytes = clipboard::kMaxReadFileBytes;
    std::size_t base64_total = clipboard::kMaxReadBase64;
};
struct WriteLimits {
    std::size_t json = clipboard::kMaxTransferJson;
    std::size_t file_base64 = clipboard::kMaxFileBase64;
    std::size_t total_bytes = clipboard::kMaxWriteBytes;
};

// One Item from the text, HTML, the application's format and the listed files (or else the
// framework's clipboard image), taken at one sequence number.
platform::Result<clipboard::Transfer> read_clipboard(platform::App& app, const ReadLimits& limits = {});

// A listed file's bytes: a regular file (no link, FIFO or device) of at most `limit` bytes,
// also when it grows while it is read.
platform::Result<std::string> read_listed_file(const std::filesystem::path& path,
                                               std::size_t limit = clipboard::kMaxReadFileBytes);

// Stages the files under the cache folder's "clipboard", then places every format. A write
// that fails removes what it staged, unless the clipboard took its file list.
// The transfer is the write's own: each string goes once it has been placed.
platform::Status write_clipboard(platform::App& app, clipboard::Transfer transfer, const WriteLimits& limits = {});

// Removes the staging of every write but the two latest that the clipboard took (before this
// process gave it any, the newest on disk); runs at start and after every write that succeeds.
void prune_clipboard_staging(platform::App& app);

// The clock that names staging roots (nanoseconds since 1970); tests fix it.
void set_clipboard_staging_clock(std::function<std::uint64_t()> clock);

// The name a written file is staged under.
std::string sanitize_clipboard_file_name(std::string_view name);

// "<description> (os error N)", as file errors reach the page.
std::string os_error_text(const std::error_code& error);

} // namespace nalvo::clipboard_windows
