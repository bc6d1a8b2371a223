#include "clipboard_windows/clipboard_win32.hpp"

#include <chrono>
#include <cstring>
#include <thread>

#include <platform/utf8.hpp>

#include "clipboard/transfer.hpp"

namespace nalvo::clipboard_windows {

using namespace platform::win32;

platform::Result<HWND> clipboard_owner_window(platform::App& app) {
    auto window = app.get_window("main");
    if (!window) window = app.get_window("quick-nalvo");
    if (!window) return platform::fail(clipboard::kNoOwner);
    return window_handle(*window);
}

platform::Status open_clipboard(HWND owner) {
    for (int attempt = 0; attempt < 5; ++attempt) {
        if (OpenClipboard(owner)) return platform::ok();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return platform::fail(clipboard::kBusy);
}

void OpenClipboardScope::close() {
    if (open_) CloseClipboard();
    open_ = false;
}

UINT register_clipboard_format(std::string_view name) {
    std::u16string wide = platform::utf8::to_utf16(name);
    return RegisterClipboardFormatW(wide.c_str());
}

std::string encode_utf16z(std::string_view text) {
    std::u16string units = platform::utf8::to_utf16(text);
    units.push_back(u'\0');
    std::string bytes;
    bytes.reserve(units.size() * 2);
    for (char16_t unit : units) {
        bytes += static_cast<char>(unit & 0xFF);
        bytes += static_cast<char>(unit >> 8);
    }
    return bytes;
}

platform::Result<HGLOBAL> clipboard_global_copy(std::string_view bytes) {
    HGLOBAL handle = GlobalAlloc(GMEM_MOVEABLE, bytes.size());
    if (!handle) return platform::fail(clipboard::kAllocationFailed);
    void* memory = GlobalLock(handle);
    if (!memory) {
        GlobalFree(handle);
        return platform::fail(clipboard::kAllocationFailed);
    }
    std::memcpy(memory, bytes.data(), bytes.size());
    GlobalUnlock(handle);
    return handle;
}

std::optional<std::string> read_clipboard_bytes(UINT format) {
    HANDLE handle = GetClipboardData(format);
    if (!handle) return std::nullopt;
    SIZE_T size = GlobalSize(handle);
    if (size < 1 || size > clipboard::kMaxFormatBytes) return std::nullopt;
    const void* memory = GlobalLock(handle);
    if (!memory) return std::nullopt;
    std::string bytes(static_cast<const char*>(memory), size);
    GlobalUnlock(handle);
    return bytes;
}

PendingFormats::~PendingFormats() {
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
    for (; handed_ < pending_.size(); ++handed_)
        if (!SetClipboardData(pending_[handed_].first, pending_[handed_].second)) return false;
    return true;
}

} // namespace nalvo::clipboard_windows
