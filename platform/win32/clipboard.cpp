// The in-process clipboard store behind the Win32 clipboard functions.
#include <platform/win32_clipboard.hpp>

#include <algorithm>
#include <map>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include <platform/mutex.hpp>
#include <platform/utf8.hpp>
#include <platform/win32_clipboard_formats.hpp>

namespace platform::win32 {

namespace {

// The error that GlobalLock sets for a discarded block.
constexpr DWORD kErrorDiscarded = 157;
// Registered format ids run from 0xC000 through 0xFFFF, room for 16384 names.
constexpr UINT kFirstRegisteredFormat = 0xC000;
constexpr UINT kLastRegisteredFormat = 0xFFFF;

// One GlobalAlloc block; its handle is its key in ClipboardStore::blocks.
struct Block {
    std::vector<std::uint8_t> bytes;
    bool discarded = false;  // a moveable block of size 0 has no memory to lock
    // GlobalLock calls not yet matched by GlobalUnlock.
    int locks = 0;
    // Set once SetClipboardData or an import takes the block. After that GlobalFree and another
    // SetClipboardData refuse the handle, and it is freed only when the clipboard data is released
    // or that format is replaced.
    bool clipboard_owned = false;
};

// One process-wide instance behind a mutex; every API function reads or changes it under the lock.
struct ClipboardStore {
    std::map<std::uintptr_t, Block> blocks;
    // Starts above zero and steps by 8 (0x1000, 0x1008, ...), so no handle is ever null and null
    // can mean "no data".
    std::uintptr_t next_handle = 0x1000;

    // The thread that has the clipboard open; nullopt while it is closed.
    std::optional<std::thread::id> open_thread;
    bool held_by_other_program = false;
    HWND open_window = nullptr;
    // Set to the opening window by EmptyClipboard and cleared when another program replaces the
    // contents.
    HWND owner = nullptr;
    // An entry with id 0 is delayed rendering: listed, but with no block.
    std::vector<std::pair<UINT, std::uintptr_t>> formats;  // in the order they were set
    // Starts at 1, rises by 1 on each empty or set and by 2 when another program replaces the
    // contents.
    DWORD sequence = 1;

    std::map<std::u16string, UINT> registered;  // names folded to lower case
    std::map<UINT, std::u16string> names;       // as first registered
    UINT next_format = kFirstRegisteredFormat;

    std::shared_ptr<emulation::SystemClipboardHost> system;
    std::uint64_t foreign_seen = 0;  // the host's count of other programs' changes taken in
    bool import_pending = false;     // another program's contents are still to be fetched
    bool wrote_in_opening = false;   // this opening emptied or set data
    bool import_failed_in_opening = false;  // the owner stalled: this opening reads nothing more

    // Injected failures: alloc_pass allocations succeed, then alloc_failures of them fail.
    unsigned alloc_pass = 0;
    unsigned alloc_failures = 0;
    std::optional<UINT> refused_format;
    bool empty_fails = false;
    bool registration_fails = false;
};

// A lock that fails makes with_store answer its fallback value with ERROR_ACCESS_DENIED.
Mutex<ClipboardStore>& clipboard_store() {
    static Mutex<ClipboardStore> instance;
    return instance;
}

Mutex<std::function<void(std::string_view)>>& hook() {
    static Mutex<std::function<void(std::string_view)>> instance;
    return instance;
}

// Per thread, as on Windows, so one thread's error is not overwritten by another's call.
thread_local DWORD last_error = ERROR_SUCCESS;

// The hook is copied under its lock and called outside it, so a hook may itself call clipboard
// functions or set_call_hook without blocking on the hook mutex.
void call_hook(std::string_view function) {
    std::function<void(std::string_view)> copy;
    if (auto guard = hook().lock()) copy = **guard;
    if (copy) copy(function);
}

std::uintptr_t id_of(HANDLE handle) { return reinterpret_cast<std::uintptr_t>(handle); }
HANDLE handle_of(std::uintptr_t id) { return reinterpret_cast<HANDLE>(id); }

// False while another program holds the clipboard, even for the thread recorded as opener.
bool opened_by_caller(const ClipboardStore& s) {
    return !s.held_by_other_program && s.open_thread && *s.open_thread == std::this_thread::get_id();
}

// Frees every block the clipboard holds; delayed-rendering entries have no block to free.
void release_clipboard_data(ClipboardStore& s) {
    for (auto& [format, id] : s.formats)
        if (id) s.blocks.erase(id);
    s.formats.clear();
}

void replace_by_other_program(ClipboardStore& s) {
    release_clipboard_data(s);
    s.owner = nullptr;
    s.sequence += 2;  // emptied and filled again
}

// Only ASCII A to Z are folded, so "MyFormat" and "MYFORMAT" share an id while other letters must
// match exactly.
std::u16string folded_name(std::u16string_view name) {
    std::u16string folded;
    for (char16_t c : name) folded += (c >= u'A' && c <= u'Z') ? static_cast<char16_t>(c + 32) : c;
    return folded;
}

// Any case variant of a known name gets the existing id; names keeps the spelling of the first
// registration. Empty names and an exhausted id range answer 0.
UINT register_name(ClipboardStore& s, std::u16string_view name) {
    std::u16string folded = folded_name(name);
    if (folded.empty()) return 0;
    auto found = s.registered.find(folded);
    if (found != s.registered.end()) return found->second;
    if (s.next_format > kLastRegisteredFormat) return 0;
    UINT id = s.next_format++;
    s.registered.emplace(std::move(folded), id);
    s.names.emplace(id, name);
    return id;
}

// The block is moved into the map, so the caller's Block is left empty.
std::uintptr_t new_block(ClipboardStore& s, Block block) {
    std::uintptr_t id = s.next_handle;
    s.next_handle += 8;
    s.blocks.emplace(id, std::move(block));
    return id;
}

std::shared_ptr<emulation::SystemClipboardHost> system_host_of_store() {
    auto guard = clipboard_store().lock();
    return guard ? (*guard)->system : nullptr;
}

// The host's count of other programs' changes, asked before the store's lock is taken.
std::uint64_t foreign_changes_now() {
    auto host = system_host_of_store();
    // Without a host the count is 0, which notice_foreign_change never takes as new.
    return host ? host->foreign_changes() : 0;
}

// Another program's change counts only while nobody here has the clipboard open, as on
// Windows, where that program could not have opened it meanwhile.
void notice_foreign_change(ClipboardStore& s, std::uint64_t count) {
    // A count not above foreign_seen has already been taken in; an open clipboard defers the
    // change to the next opening.
    if (!s.system || count <= s.foreign_seen || s.open_thread) return;
    s.foreign_seen = count;
    replace_by_other_program(s);
    // The other program's data is not fetched now; GetClipboardData fetches it on first use.
    s.import_pending = true;
}

// A second handle for a format replaces (and frees) the first.
void put_format(ClipboardStore& s, UINT format, std::uintptr_t id) {
    auto held = std::find_if(s.formats.begin(), s.formats.end(), [&](const auto& p) { return p.first == format; });
    if (held != s.formats.end()) {
        // The old block is freed only when it exists; a delayed-rendering entry has id 0.
        if (held->second) s.blocks.erase(held->second);
        held->second = id;
    } else {
        s.formats.emplace_back(format, id);
    }
}

// Numbered formats keep their id, named ones go through register_name; entries with no data, or
// whose name cannot be registered, are skipped. Every imported block is clipboard-owned.
void take_imported(ClipboardStore& s, std::vector<emulation::SystemFormat> formats) {
    for (auto& format : formats) {
        UINT id = format.format ? format.format : register_name(s, utf8::to_utf16(format.name));
        if (!id || format.bytes.empty()) continue;
        Block block;
        block.bytes.assign(format.bytes.begin(), format.bytes.end());
        block.clipboard_owned = true;
        put_format(s, id, new_block(s, std::move(block)));
    }
}

// The fetch waits on another program, so it runs outside the lock; the caller keeps the
// clipboard open meanwhile, so no other thread of this process changes it.
// A fetch that fails leaves the import pending for the next opening; this one answers no
// data from then on rather than the part of the contents that came before the stall.
bool import_if_pending() {
    // Answers false only when a fetch failed during the current opening; every other case,
    // including nothing to import, answers true.
    std::shared_ptr<emulation::SystemClipboardHost> host;
    if (auto guard = clipboard_store().lock()) {
        ClipboardStore& s = **guard;
        if (s.import_failed_in_opening && opened_by_caller(s)) return false;
        if (!s.import_pending || !s.system || !opened_by_caller(s)) return true;
        host = s.system;
    }
    auto formats = host->fetch();
    if (auto guard = clipboard_store().lock()) {
        ClipboardStore& s = **guard;
        // Rechecked because the lock was let go: the host may have been replaced, a write may have
        // cleared the pending import, or the clipboard may have been closed. In those cases the
        // fetched data is dropped.
        if (!s.import_pending || s.system != host || !opened_by_caller(s)) return true;
        if (!formats) {
            s.import_failed_in_opening = true;
            return false;
        }
        s.import_pending = false;
        take_imported(s, std::move(*formats));
    }
    return true;
}

// Registered formats are handed on by name and the others by number, in the order they were set.
std::vector<emulation::SystemFormat> formats_to_publish(const ClipboardStore& s) {
    std::vector<emulation::SystemFormat> out;
    for (const auto& [format, id] : s.formats) {
        auto block = s.blocks.find(id);
        if (!id || block == s.blocks.end()) continue;  // delayed rendering: no data to hand on
        emulation::SystemFormat entry;
        if (auto name = s.names.find(format); name != s.names.end()) entry.name = utf8::from_utf16(name->second);
        else entry.format = format;
        entry.bytes.assign(block->second.bytes.begin(), block->second.bytes.end());
        out.push_back(std::move(entry));
    }
    return out;
}

// broken has the same type as body's result, so every call site states its own fallback answer for
// a failed lock.
template <class F>
auto with_store(F body, decltype(body(std::declval<ClipboardStore&>())) broken) {
    auto guard = clipboard_store().lock();
    if (!guard) {
        last_error = ERROR_ACCESS_DENIED;
        return broken;
    }
    return body(**guard);
}

} // namespace

DWORD GetLastError() { return last_error; }
void SetLastError(DWORD code) { last_error = code; }

// The host's count is read before the store lock is taken. Opening again from the same thread
// succeeds and only updates open_window; the per-opening state is reset on a first opening only.
BOOL OpenClipboard(HWND new_owner) {
    call_hook("OpenClipboard");
    std::uint64_t foreign = foreign_changes_now();
    return with_store(
        [&](ClipboardStore& s) -> BOOL {
            if (s.held_by_other_program || (s.open_thread && *s.open_thread != std::this_thread::get_id())) {
                last_error = ERROR_ACCESS_DENIED;
                return 0;
            }
            if (!s.open_thread) {
                notice_foreign_change(s, foreign);
                s.wrote_in_opening = false;
                s.import_failed_in_opening = false;
            }
            s.open_thread = std::this_thread::get_id();
            s.open_window = new_owner;
            return 1;
        },
        0);
}

// Contents are published to the host only when this opening emptied or set data, and the publish
// call runs outside the store lock.
BOOL CloseClipboard() {
    call_hook("CloseClipboard");
    std::shared_ptr<emulation::SystemClipboardHost> host;
    std::vector<emulation::SystemFormat> published;
    DWORD sequence = 0;
    BOOL closed = with_store(
        [&](ClipboardStore& s) -> BOOL {
            if (!opened_by_caller(s)) {
                last_error = ERROR_CLIPBOARD_NOT_OPEN;
                return 0;
            }
            if (s.system && s.wrote_in_opening) {
                host = s.system;
                published = formats_to_publish(s);
                sequence = s.sequence;
            }
            s.wrote_in_opening = false;
            s.open_thread.reset();
            s.open_window = nullptr;
            return 1;
        },
        0);
    if (host) {
        // owned_at is the host's count at the moment this process took the system clipboard.
        std::uint64_t owned_at = host->publish(std::move(published), sequence);
        // Changes by other programs before this process took the system clipboard are gone.
        if (auto guard = clipboard_store().lock())
            if ((*guard)->system == host) (*guard)->foreign_seen = std::max((*guard)->foreign_seen, owned_at);
    }
    return closed;
}

// Also drops any pending import, since the contents now belong to this process.
BOOL EmptyClipboard() {
    call_hook("EmptyClipboard");
    return with_store(
        [&](ClipboardStore& s) -> BOOL {
            if (!opened_by_caller(s)) {
                last_error = ERROR_CLIPBOARD_NOT_OPEN;
                return 0;
            }
            if (s.empty_fails) {
                last_error = ERROR_ACCESS_DENIED;
                return 0;
            }
            release_clipboard_data(s);
            s.owner = s.open_window;
            ++s.sequence;
            s.import_pending = false;
            s.import_failed_in_opening = false;
            s.wrote_in_opening = true;
            return 1;
        },
        0);
}

// The pending import is done first, outside the store lock. An absent format answers null with
// ERROR_SUCCESS; a delayed-rendering entry answers null as well, leaving last_error untouched.
HANDLE GetClipboardData(UINT format) {
    call_hook("GetClipboardData");
    if (!import_if_pending()) {
        last_error = ERROR_TIMEOUT;
        return nullptr;
    }
    return with_store(
        [&](ClipboardStore& s) -> HANDLE {
            if (!opened_by_caller(s)) {
                last_error = ERROR_CLIPBOARD_NOT_OPEN;
                return nullptr;
            }
            for (const auto& [held, id] : s.formats)
                if (held == format) return handle_of(id);
            last_error = ERROR_SUCCESS;
            return nullptr;
        },
        nullptr);
}

// mem must be a block from GlobalAlloc that the clipboard does not already own; ownership then
// passes to the clipboard. Setting the same handle again fails with ERROR_INVALID_HANDLE.
HANDLE SetClipboardData(UINT format, HANDLE mem) {
    call_hook("SetClipboardData");
    return with_store(
        [&](ClipboardStore& s) -> HANDLE {
            if (!opened_by_caller(s)) {
                last_error = ERROR_CLIPBOARD_NOT_OPEN;
                return nullptr;
            }
            if (format == 0 || (s.refused_format && *s.refused_format == format)) {
                last_error = ERROR_INVALID_PARAMETER;
                return nullptr;
            }
            std::uintptr_t id = id_of(mem);
            if (id) {
                auto found = s.blocks.find(id);
                if (found == s.blocks.end() || found->second.clipboard_owned) {
                    last_error = ERROR_INVALID_HANDLE;
                    return nullptr;
                }
                found->second.clipboard_owned = true;
            }
            // Replacing a format frees the block it held before.
            put_format(s, format, id);
            ++s.sequence;
            s.import_pending = false;
            s.import_failed_in_opening = false;
            s.wrote_in_opening = true;
            // Null data is delayed rendering: the format is listed, its data never arrives here.
            return id ? mem : nullptr;
        },
        nullptr);
}

// A null name counts as empty and fails with ERROR_INVALID_PARAMETER; running out of ids fails
// with ERROR_NOT_ENOUGH_MEMORY.
UINT RegisterClipboardFormatW(LPCWSTR name) {
    call_hook("RegisterClipboardFormatW");
    std::u16string_view given = name ? std::u16string_view(name) : std::u16string_view();
    return with_store(
        [&](ClipboardStore& s) -> UINT {
            if (given.empty() || s.registration_fails) {
                last_error = ERROR_INVALID_PARAMETER;
                return 0;
            }
            UINT id = register_name(s, given);
            if (!id) last_error = ERROR_NOT_ENOUGH_MEMORY;
            return id;
        },
        0);
}

// Also takes in another program's change while the clipboard is closed, so the number read rises
// by 2 for it.
DWORD GetClipboardSequenceNumber() {
    call_hook("GetClipboardSequenceNumber");
    std::uint64_t foreign = foreign_changes_now();
    return with_store(
        [&](ClipboardStore& s) {
            notice_foreign_change(s, foreign);
            return s.sequence;
        },
        DWORD{0});
}

// With fail_allocations(2, 1), the next allocation succeeds, the two after it fail, and later ones
// succeed again.
HGLOBAL GlobalAlloc(UINT flags, SIZE_T bytes) {
    return with_store(
        [&](ClipboardStore& s) -> HGLOBAL {
            if (s.alloc_failures > 0) {
                if (s.alloc_pass > 0) {
                    --s.alloc_pass;
                } else {
                    --s.alloc_failures;
                    last_error = ERROR_NOT_ENOUGH_MEMORY;
                    return nullptr;
                }
            }
            Block block;
            try {
                block.bytes.resize(bytes);
            } catch (const std::bad_alloc&) {
                last_error = ERROR_NOT_ENOUGH_MEMORY;
                return nullptr;
            }
            // Only a zero-byte moveable block counts as discarded; a zero-byte fixed block can
            // still be locked.
            block.discarded = bytes == 0 && (flags & GMEM_MOVEABLE);
            // Windows leaves memory without GMEM_ZEROINIT undefined; zero is one such value.
            return handle_of(new_block(s, std::move(block)));
        },
        nullptr);
}

LPVOID GlobalLock(HGLOBAL mem) {
    return with_store(
        [&](ClipboardStore& s) -> LPVOID {
            auto found = s.blocks.find(id_of(mem));
            if (found == s.blocks.end()) {
                last_error = ERROR_INVALID_HANDLE;
                return nullptr;
            }
            if (found->second.discarded) {
                last_error = kErrorDiscarded;
                return nullptr;
            }
            // Each lock counts, and each needs its own GlobalUnlock.
            ++found->second.locks;
            // A zero-sized fixed block still answers a distinct pointer.
            return found->second.bytes.empty() ? static_cast<void*>(&found->second) : found->second.bytes.data();
        },
        nullptr);
}

// Answers 0 with ERROR_SUCCESS when the count reaches zero, nonzero while locks remain, and 0 with
// ERROR_NOT_LOCKED for a block that was not locked.
BOOL GlobalUnlock(HGLOBAL mem) {
    return with_store(
        [&](ClipboardStore& s) -> BOOL {
            auto found = s.blocks.find(id_of(mem));
            if (found == s.blocks.end()) {
                last_error = ERROR_INVALID_HANDLE;
                return 0;
            }
            if (found->second.locks == 0) {
                last_error = ERROR_NOT_LOCKED;
                return 0;
            }
            if (--found->second.locks == 0) {
                last_error = ERROR_SUCCESS;
                return 0;
            }
            return 1;
        },
        0);
}

SIZE_T GlobalSize(HGLOBAL mem) {
    return with_store(
        [&](ClipboardStore& s) -> SIZE_T {
            auto found = s.blocks.find(id_of(mem));
            if (found == s.blocks.end()) {
                last_error = ERROR_INVALID_HANDLE;
                return 0;
            }
            return found->second.bytes.size();
        },
        0);
}

// Null on success and the handle itself on failure; a block owned by the clipboard is refused.
HGLOBAL GlobalFree(HGLOBAL mem) {
    return with_store(
        [&](ClipboardStore& s) -> HGLOBAL {
            auto found = s.blocks.find(id_of(mem));
            if (found == s.blocks.end() || found->second.clipboard_owned) {
                last_error = ERROR_INVALID_HANDLE;
                return mem;
            }
            s.blocks.erase(found);
            return nullptr;
        },
        mem);
}

// kDragQueryCount asks for the number of paths; a null buffer asks for one path's length without
// the terminator. Otherwise at most size - 1 characters are copied and terminated: a 10-character
// path into size 5 copies 4 and answers 4.
UINT DragQueryFileW(HDROP drop, UINT file, LPWSTR buffer, UINT size) {
    call_hook("DragQueryFileW");
    // A copy, so the list is parsed outside the store's lock.
    std::vector<std::uint8_t> copy;
    bool found = with_store(
        [&](ClipboardStore& s) -> bool {
            auto block = s.blocks.find(id_of(drop));
            if (block == s.blocks.end()) {
                last_error = ERROR_INVALID_HANDLE;
                return false;
            }
            copy = block->second.bytes;
            return true;
        },
        false);
    if (!found) return 0;
    std::vector<std::u16string> paths =
        paths_of_dropfiles(std::string_view(reinterpret_cast<const char*>(copy.data()), copy.size()));
    if (file == kDragQueryCount) return static_cast<UINT>(paths.size());
    if (file >= paths.size()) return 0;
    const auto& path = paths[file];
    if (!buffer) return static_cast<UINT>(path.size());
    if (size == 0) return 0;
    std::size_t copied = std::min<std::size_t>(path.size(), size - 1);
    std::copy_n(path.data(), copied, buffer);
    buffer[copied] = 0;
    return static_cast<UINT>(copied);
}

// The Window's address serves as the handle, so each Window object gets its own distinct HWND
// while it exists.
HWND window_handle(const platform::Window& window) {
    return reinterpret_cast<HWND>(const_cast<platform::Window*>(&window));
}

namespace emulation {

// Clears the clipboard, its blocks, its injected failures and its host, and removes the call hook.
void reset() {
    if (auto guard = clipboard_store().lock()) **guard = ClipboardStore{};
    if (auto guard = hook().lock()) **guard = nullptr;
}

void hold_open_by_other_program(bool held) {
    if (auto guard = clipboard_store().lock()) (*guard)->held_by_other_program = held;
}

// Replaces the contents directly, without any host, and raises the sequence number by 2.
void change_by_other_program() {
    if (auto guard = clipboard_store().lock()) replace_by_other_program(**guard);
}

// foreign_seen starts again at 0, so any positive count from the new host is taken in at the next
// opening.
void install_system_host(std::shared_ptr<SystemClipboardHost> host) {
    if (auto guard = clipboard_store().lock()) {
        (*guard)->system = std::move(host);
        (*guard)->foreign_seen = 0;
        (*guard)->import_pending = false;
    }
}

std::shared_ptr<SystemClipboardHost> system_host() { return system_host_of_store(); }

void fail_allocations(unsigned count, unsigned after) {
    if (auto guard = clipboard_store().lock()) {
        (*guard)->alloc_failures = count;
        (*guard)->alloc_pass = after;
    }
}

// Passing 0 clears the refusal.
void refuse_format(UINT format) {
    if (auto guard = clipboard_store().lock())
        (*guard)->refused_format = format ? std::optional<UINT>(format) : std::nullopt;
}

void fail_empty_clipboard(bool fail) {
    if (auto guard = clipboard_store().lock()) (*guard)->empty_fails = fail;
}

void fail_registration(bool fail) {
    if (auto guard = clipboard_store().lock()) (*guard)->registration_fails = fail;
}

void set_call_hook(std::function<void(std::string_view)> function) {
    if (auto guard = hook().lock()) **guard = std::move(function);
}

// Blocks from GlobalAlloc that have not been handed to the clipboard.
std::size_t caller_owned_handles() {
    auto guard = clipboard_store().lock();
    if (!guard) return 0;
    return static_cast<std::size_t>(std::count_if((*guard)->blocks.begin(), (*guard)->blocks.end(),
                                                  [](const auto& b) { return !b.second.clipboard_owned; }));
}

std::size_t clipboard_owned_handles() {
    auto guard = clipboard_store().lock();
    if (!guard) return 0;
    return static_cast<std::size_t>(std::count_if((*guard)->blocks.begin(), (*guard)->blocks.end(),
                                                  [](const auto& b) { return b.second.clipboard_owned; }));
}

// Open either to a thread of this process or to another program.
bool is_open() {
    auto guard = clipboard_store().lock();
    return guard && ((*guard)->open_thread || (*guard)->held_by_other_program);
}

HWND owner() {
    auto guard = clipboard_store().lock();
    return guard ? (*guard)->owner : nullptr;
}

} // namespace emulation

} // namespace platform::win32
