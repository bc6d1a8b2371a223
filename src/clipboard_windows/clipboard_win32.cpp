/*
 * Wraps the Win32 clipboard calls that the clipboard commands use: finding the owner window,
 * opening the clipboard with short retries, registering named formats, and moving bytes in and out
 * of movable global memory. Text is written as little-endian UTF-16 ending in a zero unit:
 * Utf16zText counts the bytes first so the buffer is allocated once, then write fills it slice by
 * slice. PendingFormats holds format and handle pairs until hand_over passes them to
 * SetClipboardData, and on destruction frees every handle it did not pass.
 */
#include "clipboard_windows/clipboard_win32.hpp"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>

#include <platform/utf8.hpp>

#include "clipboard/transfer.hpp"

namespace nalvo::clipboard_windows {

using namespace platform::win32;

platform::Result<HWND> clipboard_owner_window(platform::App& app) {
    auto window = app.get_window("main");
    // The "quick-nalvo" window is used only when no "main" window exists.
    if (!window) window = app.get_window("quick-nalvo");
    if (!window) return platform::fail(clipboard::kNoOwner);
    return window_handle(*window);
}

platform::Status open_clipboard(HWND owner) {
    // At most five attempts, with a 5 ms sleep after each failure, so the clipboard stays busy for
    // about 25 ms before kBusy is returned.
    for (int attempt = 0; attempt < 5; ++attempt) {
        if (OpenClipboard(owner)) return platform::ok();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return platform::fail(clipboard::kBusy);
}

// close can be called more than once, and it closes the clipboard only while open_ is set.
void OpenClipboardScope::close() {
    if (open_) CloseClipboard();
    open_ = false;
}

UINT register_clipboard_format(std::string_view name) {
    std::u16string wide = platform::utf8::to_utf16(name);
    return RegisterClipboardFormatW(wide.c_str());
}

namespace {

bool is_ascii(std::string_view text) {
    // Eight bytes are tested at a time; memcpy reads them without needing alignment.
    constexpr std::uint64_t kHigh = 0x8080808080808080;
    std::size_t i = 0;
    for (; i + 8 <= text.size(); i += 8) {
        std::uint64_t word;
        std::memcpy(&word, text.data() + i, 8);
        if (word & kHigh) return false;
    }
    for (; i < text.size(); ++i)
        if (static_cast<unsigned char>(text[i]) >= 0x80) return false;
    return true;
}

// An ASCII byte is a UTF-16 unit below 0x80, so the low byte is written first and a zero byte
// second.
char* put_ascii_units(char* out, std::string_view text) {
    for (char c : text) {
        *out++ = c;
        *out++ = '\0';
    }
    return out;
}

char* put_units(char* out, std::u16string_view units) {
    for (char16_t unit : units) {
        *out++ = static_cast<char>(unit & 0xFF);
        *out++ = static_cast<char>(unit >> 8);
    }
    return out;
}

// A text in slices of about 64 KiB, each ending before a byte that continues no sequence, so
// that a slice converts as it would within the whole text, and no conversion holds more.
template <class Each>
void for_each_slice(std::string_view text, Each each) {
    constexpr std::size_t kSlice = 64 << 10;
    while (!text.empty()) {
        // A cut that falls inside a multi-byte sequence moves forward past its continuation bytes,
        // so the next slice starts on a lead byte.
        std::size_t cut = std::min(text.size(), kSlice);
        while (cut < text.size() && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) ++cut;
        each(text.substr(0, cut));
        text.remove_prefix(cut);
    }
}

// Well-formed UTF-8 has a unit a character and two past U+FFFF, read off its bytes; anything
// else counts as the converter makes it.
std::size_t utf16_units(std::string_view text) {
    std::size_t units = 0;
    for_each_slice(text, [&](std::string_view slice) {
        if (is_ascii(slice)) {
            units += slice.size();
        } else if (platform::utf8::is_valid(slice)) {
            for (char c : slice) {
                auto byte = static_cast<unsigned char>(c);
                // Each byte that starts a character adds 1, and lead bytes from 0xF0 up add 1 more
                // for the surrogate pair. For "é😀" the count is 1 + 2 = 3.
                units += ((byte & 0xC0) != 0x80) + (byte >= 0xF0);
            }
        } else {
            units += platform::utf8::to_utf16(slice).size();
        }
    });
    return units;
}

char* put_utf16(char* out, std::string_view text) {
    for_each_slice(text, [&](std::string_view slice) {
        out = is_ascii(slice) ? put_ascii_units(out, slice) : put_units(out, platform::utf8::to_utf16(slice));
    });
    return out;
}

} // namespace

std::size_t JoinedText::size() const {
    // For pieces "a", "bc" and "d" with separator "\r\n", the size is 2·2 + 4 = 8.
    std::size_t size = pieces.empty() ? 0 : separator.size() * (pieces.size() - 1);
    for (auto piece : pieces) size += piece.size();
    return size;
}

char* JoinedText::write(char* out) const {
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        if (i > 0) out = std::copy(separator.begin(), separator.end(), out);
        out = std::copy(pieces[i].begin(), pieces[i].end(), out);
    }
    return out;
}

Utf16zText::Utf16zText(const JoinedText& text) : text_(text) {
    // units starts at 1 for the terminator, and bytes_ must equal exactly what write produces.
    std::size_t units = 1;
    for (std::size_t i = 0; i < text.pieces.size(); ++i)
        units += utf16_units(text.pieces[i]) + (i > 0 ? utf16_units(text.separator) : 0);
    bytes_ = units * 2;
}

void Utf16zText::write(char* out) const {
    for (std::size_t i = 0; i < text_.pieces.size(); ++i) {
        if (i > 0) out = put_utf16(out, text_.separator);
        out = put_utf16(out, text_.pieces[i]);
    }
    // This writes the terminating zero unit as two zero bytes.
    put_units(out, std::u16string_view(u"\0", 1));
}

std::string encode_utf16z(std::string_view text) {
    JoinedText joined{{text}, {}};
    Utf16zText units(joined);
    std::string bytes(units.size(), '\0');
    units.write(bytes.data());
    return bytes;
}

platform::Result<HGLOBAL> clipboard_global_fill(std::size_t size, const std::function<void(char*)>& fill) {
    HGLOBAL handle = GlobalAlloc(GMEM_MOVEABLE, size);
    if (!handle) return platform::fail(clipboard::kAllocationFailed);
    void* memory = GlobalLock(handle);
    if (!memory) {
        GlobalFree(handle);
        return platform::fail(clipboard::kAllocationFailed);
    }
    // The handle is unlocked only after fill returns, and the caller owns the returned handle.
    // fill must write no more than size bytes.
    fill(static_cast<char*>(memory));
    GlobalUnlock(handle);
    return handle;
}

platform::Result<HGLOBAL> clipboard_global_copy(std::string_view bytes) {
    return clipboard_global_fill(bytes.size(), [&](char* out) { std::copy(bytes.begin(), bytes.end(), out); });
}

std::optional<std::string> read_clipboard_bytes(UINT format) {
    HANDLE handle = GetClipboardData(format);
    if (!handle) return std::nullopt;
    SIZE_T size = GlobalSize(handle);
    // An empty format, or one over kMaxFormatBytes, reads as absent in the same way as a missing
    // one.
    if (size < 1 || size > clipboard::kMaxFormatBytes) return std::nullopt;
    const void* memory = GlobalLock(handle);
    if (!memory) return std::nullopt;
    std::string bytes(static_cast<const char*>(memory), size);
    GlobalUnlock(handle);
    return bytes;
}

PendingFormats::~PendingFormats() {
    // Handles from handed_ onward were never accepted by SetClipboardData and still belong to this
    // object.
    for (std::size_t i = handed_; i < pending_.size(); ++i) GlobalFree(pending_[i].second);
}

bool PendingFormats::has_unregistered() const {
    for (const auto& [format, handle] : pending_)
        if (format == 0) return true;
    return false;
}

bool PendingFormats::handed_over(UINT format) const {
    for (std::size_t i = 0; i < handed_; ++i)
        if (pending_[i].first == format) return true;
    return false;
}

bool PendingFormats::hand_over() {
    // On the first failure handed_ stays on the failed entry, so the destructor frees it and every
    // entry after it.
    for (; handed_ < pending_.size(); ++handed_)
        if (!SetClipboardData(pending_[handed_].first, pending_[handed_].second)) return false;
    return true;
}

} // namespace nalvo::clipboard_windows
