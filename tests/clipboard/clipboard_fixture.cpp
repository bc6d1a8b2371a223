/*
 * Starts the shell when constructed and calls emulation::reset when destroyed, so each test owns
 * one shell run. read and write send the clipboard commands to the shell's "main" window. place
 * and format use the Win32 clipboard calls directly, as another program would, so a test can set
 * formats before a read or inspect what a write left. utf16z and read_file build the byte payloads
 * these helpers take.
 */
#include "clipboard/clipboard_fixture.hpp"

#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include "support/file_bytes.hpp"

namespace nalvo::testing {

using namespace platform::win32;

ClipboardShell::ClipboardShell() {
    // Throwing here means a test body never runs against a shell that did not start.
    if (!shell.start()) throw std::runtime_error("the shell did not start");
}

ClipboardShell::~ClipboardShell() { emulation::reset(); }

platform::CommandAnswer ClipboardShell::read() { return shell.invoke("main", "clipboard_read"); }

platform::CommandAnswer ClipboardShell::write(const platform::Json& content) {
    return shell.invoke("main", "clipboard_write", platform::Json{{"content", content}});
}

void ClipboardShell::place(std::initializer_list<std::pair<UINT, std::string>> formats) {
    // The clipboard must be open before EmptyClipboard or SetClipboardData, so failing to open it
    // throws rather than leaving the previous content in place.
    if (!OpenClipboard(nullptr)) throw std::runtime_error("the clipboard is open");
    EmptyClipboard();
    for (const auto& [id, bytes] : formats) {
        HGLOBAL mem = GlobalAlloc(GMEM_MOVEABLE, bytes.size());
        // An empty payload still gets a zero-sized handle; only the copy is skipped.
        if (!bytes.empty()) std::memcpy(GlobalLock(mem), bytes.data(), bytes.size());
        GlobalUnlock(mem);
        // Once SetClipboardData accepts the handle the clipboard owns it, so it is freed here only
        // when the call fails.
        if (!SetClipboardData(id, mem)) GlobalFree(mem);
    }
    CloseClipboard();
}

std::optional<std::string> ClipboardShell::format(UINT id) {
    if (!OpenClipboard(nullptr)) throw std::runtime_error("the clipboard is open");
    std::optional<std::string> bytes;
    if (HANDLE data = GetClipboardData(id)) {
        auto* p = static_cast<const char*>(GlobalLock(data));
        // A handle that fails to lock gives an empty string rather than an absent result;
        // otherwise the length is the handle's GlobalSize.
        bytes = std::string(p ? p : "", p ? GlobalSize(data) : 0);
        GlobalUnlock(data);
    }
    CloseClipboard();
    return bytes;
}

UINT ClipboardShell::registered(const char* name) {
    // Each char becomes one UTF-16 unit with no UTF-8 decoding.
    std::u16string wide(name, name + std::strlen(name));
    return RegisterClipboardFormatW(wide.c_str());
}

// Little-endian UTF-16 with a two-byte terminator, e.g. u"a" gives 'a', 0, 0, 0.
std::string utf16z(std::u16string_view units) {
    std::string bytes;
    for (char16_t unit : units) {
        bytes += static_cast<char>(unit & 0xFF);
        bytes += static_cast<char>(unit >> 8);
    }
    return bytes + std::string(2, '\0');
}

std::string read_file(const std::filesystem::path& path) { return test_support::file_bytes(path); }

} // namespace nalvo::testing
