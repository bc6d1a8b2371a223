#pragma once
// The shell's use of the Win32 clipboard: the owner window, the retrying open, registered
// formats and global memory. Every function runs on the calling worker thread.
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <platform/app.hpp>
#include <platform/win32_clipboard.hpp>

namespace nalvo::clipboard_windows {

using platform::win32::HGLOBAL;
using platform::win32::HWND;
using platform::win32::UINT;

// The handle of "main", else of "quick-nalvo"; "No clipboard owner" when neither exists.
platform::Result<HWND> clipboard_owner_window(platform::App& app);

// OpenClipboard up to 5 times with 5 ms after each failure; "Clipboard is busy" at the end.
platform::Status open_clipboard(HWND owner);

// Closes the clipboard when the span that opened it ends, on every path.
class OpenClipboardScope {
public:
    OpenClipboardScope() = default;
    OpenClipboardScope(const OpenClipboardScope&) = delete;
    OpenClipboardScope& operator=(const OpenClipboardScope&) = delete;
    ~OpenClipboardScope() { close(); }
    void close();

private:
    bool open_ = true;
};

// Registered anew at each use; 0 when the registration fails.
UINT register_clipboard_format(std::string_view name);

// Texts joined by a separator, measured and written without making the joined copy.
struct JoinedText {
    std::vector<std::string_view> pieces;
    std::string_view separator;
    std::size_t size() const;
    // Writes the size() bytes; answers the end.
    char* write(char* out) const;
};

// UTF-16LE units of the text and one NUL unit, as bytes.
std::string encode_utf16z(std::string_view text);

// The same for joined texts, measured, then converted straight into memory of size() bytes a
// slice at a time: a large text never has a whole converted copy beside the block.
class Utf16zText {
public:
    explicit Utf16zText(const JoinedText& text);
    std::size_t size() const { return bytes_; }
    void write(char* out) const;

private:
    const JoinedText& text_;
    std::size_t bytes_ = 0;
};

// A moveable global block holding the bytes; "Clipboard allocation failed".
platform::Result<HGLOBAL> clipboard_global_copy(std::string_view bytes);
// A moveable global block of `size` bytes, which `fill` writes while it is locked.
platform::Result<HGLOBAL> clipboard_global_fill(std::size_t size, const std::function<void(char*)>& fill);

// The bytes of a format of the open clipboard; none when absent, empty, over the limit or
// not lockable.
std::optional<std::string> read_clipboard_bytes(UINT format);

// Handles the shell still owns, freed when the list ends unless handed to the clipboard.
class PendingFormats {
public:
    PendingFormats() = default;
    PendingFormats(const PendingFormats&) = delete;
    PendingFormats& operator=(const PendingFormats&) = delete;
    ~PendingFormats();

    void add(UINT format, HGLOBAL handle) { pending_.emplace_back(format, handle); }
    bool has_unregistered() const;
    // SetClipboardData in order; false when one is refused (the rest stay owned and are freed).
    bool hand_over();
    // Whether the clipboard took a handle of the format.
    bool handed_over(UINT format) const;

private:
    std::vector<std::pair<UINT, HGLOBAL>> pending_;
    std::size_t handed_ = 0;
};

} // namespace nalvo::clipboard_windows
