#pragma once
// The Win32 clipboard and global memory, as the shell calls them by name, over an in-process
// clipboard store. The semantics follow the Windows functions: the clipboard is open for one
// thread at a time; SetClipboardData takes the handle over on success and the caller keeps it
// on failure; EmptyClipboard frees the handles the clipboard holds; every change advances the
// sequence number; failures answer the documented sentinel and set the thread's last error.
//
// Thread safety: every function may be called from any thread.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <platform/result.hpp>

namespace platform {
class Window;
}

namespace platform::win32 {

struct HWND__;
struct HGLOBAL__;
using HWND = HWND__*;
using HGLOBAL = HGLOBAL__*;
using HANDLE = HGLOBAL;
using HDROP = HGLOBAL;
using BOOL = int;
using UINT = std::uint32_t;
using DWORD = std::uint32_t;
using SIZE_T = std::size_t;
using WCHAR = char16_t;  // Windows wide characters are UTF-16 units
using LPWSTR = WCHAR*;
using LPCWSTR = const WCHAR*;
using LPVOID = void*;

inline constexpr UINT CF_TEXT = 1;
inline constexpr UINT CF_DIB = 8;
inline constexpr UINT CF_UNICODETEXT = 13;
inline constexpr UINT CF_HDROP = 15;

inline constexpr UINT GMEM_FIXED = 0x0000;
inline constexpr UINT GMEM_MOVEABLE = 0x0002;
inline constexpr UINT GMEM_ZEROINIT = 0x0040;

inline constexpr DWORD ERROR_SUCCESS = 0;
inline constexpr DWORD ERROR_ACCESS_DENIED = 5;
inline constexpr DWORD ERROR_INVALID_HANDLE = 6;
inline constexpr DWORD ERROR_NOT_ENOUGH_MEMORY = 8;
inline constexpr DWORD ERROR_INVALID_PARAMETER = 87;
inline constexpr DWORD ERROR_NOT_LOCKED = 158;
inline constexpr DWORD ERROR_CLIPBOARD_NOT_OPEN = 1418;
inline constexpr DWORD ERROR_TIMEOUT = 1460;

inline constexpr UINT kDragQueryCount = 0xFFFFFFFF;

DWORD GetLastError();
void SetLastError(DWORD code);

// Opens for the calling thread; fails (ERROR_ACCESS_DENIED) while another thread or
// program holds it open. Re-opening from the thread that holds it succeeds.
BOOL OpenClipboard(HWND new_owner);
BOOL CloseClipboard();
// Frees the held data, makes the opening window the owner, advances the sequence number.
BOOL EmptyClipboard();
// The clipboard's handle for the format, or null; the clipboard keeps owning it.
HANDLE GetClipboardData(UINT format);
// Takes mem over on success (answers it); on failure (null) the caller still owns mem.
HANDLE SetClipboardData(UINT format, HANDLE mem);
// 0xC000..0xFFFF; names compare without regard to case; 0 for an empty name.
UINT RegisterClipboardFormatW(LPCWSTR name);
DWORD GetClipboardSequenceNumber();

HGLOBAL GlobalAlloc(UINT flags, SIZE_T bytes);
LPVOID GlobalLock(HGLOBAL mem);
BOOL GlobalUnlock(HGLOBAL mem);
SIZE_T GlobalSize(HGLOBAL mem);
// Null on success; the handle itself when it is not a live handle of the caller's (one the
// clipboard owns included).
HGLOBAL GlobalFree(HGLOBAL mem);

// With file 0xFFFFFFFF: the number of paths. With no buffer: the path's length in units
// without its NUL. Otherwise copies at most size - 1 units and a NUL, answers units copied.
UINT DragQueryFileW(HDROP drop, UINT file, LPWSTR buffer, UINT size);

// The window handle under which a window of the framework opens the clipboard.
HWND window_handle(const platform::Window& window);

// The store's controls for tests and for the desktops built on it.
namespace emulation {

// One format as it crosses between the store and the desktop's clipboard.
struct SystemFormat {
    UINT format = 0;   // a standard format (CF_UNICODETEXT, CF_DIB, ...); 0 for a registered one
    std::string name;  // a registered format's name (UTF-8), as it was first registered
    std::string bytes;
    bool operator==(const SystemFormat&) const = default;
};

// The clipboard that the desktop shares with other programs. The store calls it outside its
// lock, on the thread that made the Win32 call.
class SystemClipboardHost {
public:
    virtual ~SystemClipboardHost() = default;
    // How often another program has taken the system clipboard; it only grows. Asked at every
    // OpenClipboard and GetClipboardSequenceNumber, so it answers at once.
    virtual std::uint64_t foreign_changes() = 0;
    // The system clipboard's contents now, in Win32 formats; empty when it has none. Fails
    // when its owner stops answering: the store then keeps the import pending, fails the
    // GetClipboardData calls of that opening with ERROR_TIMEOUT, and fetches again next time.
    virtual platform::Result<std::vector<SystemFormat>> fetch() = 0;
    // Makes the formats the system clipboard's contents. `sequence` is the store's number for
    // them: a publish older than one already made is dropped. Answers foreign_changes() as of
    // the moment this process owned the system clipboard, so nothing before it is imported.
    virtual std::uint64_t publish(std::vector<SystemFormat> formats, DWORD sequence) = 0;
};

// Joins the store to the desktop's clipboard (none: the store is the process's own). A change
// by another program is noticed when the clipboard is opened, or its sequence number asked,
// while no thread of this process has it open: it then counts as change_by_other_program (the
// sequence number moves, the held handles are freed), and its contents are fetched at the next
// GetClipboardData, unless EmptyClipboard or SetClipboardData comes first. CloseClipboard after
// an opening that emptied or set data publishes the store's formats (delayed ones left out).
void install_system_host(std::shared_ptr<SystemClipboardHost> host);
std::shared_ptr<SystemClipboardHost> system_host();

// Empties the store, forgets registered formats, live handles and the system host, restarts
// the counter.
void reset();
// Another program opens (true) or closes (false) the clipboard.
void hold_open_by_other_program(bool held);
// Another program puts data on the clipboard (the sequence number moves).
void change_by_other_program();
// The next `count` allocations fail (0 clears); `after` allocations succeed first.
void fail_allocations(unsigned count, unsigned after = 0);
// SetClipboardData refuses the format (0 clears).
void refuse_format(UINT format);
void fail_empty_clipboard(bool fail);
void fail_registration(bool fail);
// Runs before every clipboard call with the function's name (outside the store's lock).
void set_call_hook(std::function<void(std::string_view function)> hook);
// Handles alive that neither the clipboard nor a free has ended.
std::size_t caller_owned_handles();
// Handles the clipboard holds.
std::size_t clipboard_owned_handles();
bool is_open();
HWND owner();

} // namespace emulation

} // namespace platform::win32
