// The Win32 clipboard and global memory: open per thread, handle ownership, sequence numbers.
#include <gtest/gtest.h>

#include <cstring>
#include <thread>

#include <platform/win32_clipboard.hpp>

#include "clipboard_windows/clipboard_win32.hpp"
#include "clipboard_windows/formats.hpp"

namespace platform::win32 {
namespace {

class Win32Clipboard : public ::testing::Test {
protected:
    void SetUp() override { emulation::reset(); }
    void TearDown() override { emulation::reset(); }
    HWND window = reinterpret_cast<HWND>(0x10);
};

HGLOBAL filled(std::string_view bytes) {
    HGLOBAL mem = GlobalAlloc(GMEM_MOVEABLE, bytes.size());
    std::memcpy(GlobalLock(mem), bytes.data(), bytes.size());
    GlobalUnlock(mem);
    return mem;
}

TEST_F(Win32Clipboard, OpenIsPerThreadAndClosingNeedsTheOpener) {
    ASSERT_TRUE(OpenClipboard(window));
    EXPECT_TRUE(OpenClipboard(window)) << "the opener may open again";
    std::thread([] {
        EXPECT_FALSE(OpenClipboard(nullptr));
        EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
        EXPECT_FALSE(CloseClipboard());
        EXPECT_EQ(GetLastError(), ERROR_CLIPBOARD_NOT_OPEN);
        EXPECT_FALSE(GetClipboardData(CF_UNICODETEXT));
    }).join();
    EXPECT_TRUE(CloseClipboard());
    EXPECT_FALSE(CloseClipboard());
    emulation::hold_open_by_other_program(true);
    EXPECT_FALSE(OpenClipboard(window));
}

TEST_F(Win32Clipboard, SetDataTakesTheHandleAndEmptyFreesIt) {
    DWORD start = GetClipboardSequenceNumber();
    HGLOBAL mem = filled(std::string_view("a\0\0\0", 4));
    EXPECT_FALSE(SetClipboardData(CF_UNICODETEXT, mem)) << "the clipboard is not open";
    EXPECT_EQ(emulation::caller_owned_handles(), 1u);
    ASSERT_TRUE(OpenClipboard(window));
    ASSERT_TRUE(EmptyClipboard());
    EXPECT_EQ(emulation::owner(), window);
    EXPECT_EQ(SetClipboardData(CF_UNICODETEXT, mem), mem);
    EXPECT_EQ(GlobalFree(mem), mem) << "a handle the clipboard owns cannot be freed";
    EXPECT_EQ(GetClipboardData(CF_UNICODETEXT), mem);
    EXPECT_EQ(GlobalSize(mem), 4u);
    EXPECT_EQ(GetClipboardSequenceNumber(), start + 2);
    HGLOBAL other = filled("b");
    EXPECT_EQ(SetClipboardData(CF_UNICODETEXT, other), other) << "a second handle for a format replaces the first";
    EXPECT_EQ(GlobalSize(mem), 0u);
    EXPECT_TRUE(EmptyClipboard());
    EXPECT_FALSE(GetClipboardData(CF_UNICODETEXT));
    EXPECT_EQ(emulation::clipboard_owned_handles(), 0u);
    EXPECT_TRUE(CloseClipboard());
    EXPECT_EQ(emulation::caller_owned_handles(), 0u);
}

TEST_F(Win32Clipboard, GlobalMemoryLocksAndFails) {
    HGLOBAL mem = GlobalAlloc(GMEM_MOVEABLE | GMEM_ZEROINIT, 8);
    ASSERT_TRUE(mem);
    void* first = GlobalLock(mem);
    EXPECT_EQ(GlobalLock(mem), first);
    EXPECT_TRUE(GlobalUnlock(mem)) << "still locked once";
    EXPECT_FALSE(GlobalUnlock(mem));
    EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
    EXPECT_FALSE(GlobalUnlock(mem));
    EXPECT_EQ(GetLastError(), ERROR_NOT_LOCKED);
    EXPECT_EQ(GlobalFree(mem), nullptr);
    EXPECT_EQ(GlobalFree(mem), mem) << "a freed handle is no longer valid";
    HGLOBAL empty = GlobalAlloc(GMEM_MOVEABLE, 0);
    EXPECT_FALSE(GlobalLock(empty)) << "a moveable block of size 0 is discarded";
    GlobalFree(empty);
    emulation::fail_allocations(1, 1);
    HGLOBAL passes = GlobalAlloc(GMEM_MOVEABLE, 1);
    EXPECT_TRUE(passes);
    EXPECT_FALSE(GlobalAlloc(GMEM_MOVEABLE, 1));
    EXPECT_EQ(GetLastError(), ERROR_NOT_ENOUGH_MEMORY);
    GlobalFree(passes);
}

TEST_F(Win32Clipboard, RegisteredFormatsIgnoreCase) {
    UINT html = RegisterClipboardFormatW(u"HTML Format");
    EXPECT_GE(html, 0xC000u);
    EXPECT_EQ(RegisterClipboardFormatW(u"html format"), html);
    EXPECT_NE(RegisterClipboardFormatW(u"PNG"), html);
    EXPECT_EQ(RegisterClipboardFormatW(u""), 0u);
}

TEST_F(Win32Clipboard, DragQueryFileCountsAndCopiesPaths) {
    HGLOBAL drop = filled(nalvo::clipboard_windows::dropfiles_block({"/tmp/a.txt", "/b"}));
    EXPECT_EQ(DragQueryFileW(drop, kDragQueryCount, nullptr, 0), 2u);
    EXPECT_EQ(DragQueryFileW(drop, 0, nullptr, 0), 10u);
    char16_t buffer[16];
    EXPECT_EQ(DragQueryFileW(drop, 0, buffer, 16), 10u);
    EXPECT_EQ(std::u16string(buffer), u"/tmp/a.txt");
    EXPECT_EQ(DragQueryFileW(drop, 0, buffer, 5), 4u) << "a short buffer gets what fits and a NUL";
    EXPECT_EQ(std::u16string(buffer), u"/tmp");
    EXPECT_EQ(DragQueryFileW(drop, 2, buffer, 16), 0u);
    GlobalFree(drop);
}

TEST_F(Win32Clipboard, OpenRetriesFiveTimesThenReportsBusy) {
    emulation::hold_open_by_other_program(true);
    int attempts = 0;
    emulation::set_call_hook([&](std::string_view function) { attempts += function == "OpenClipboard"; });
    auto started = std::chrono::steady_clock::now();
    auto opened = nalvo::clipboard_windows::open_clipboard(window);
    auto waited = std::chrono::steady_clock::now() - started;
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error(), "Clipboard is busy");
    EXPECT_EQ(attempts, 5);
    EXPECT_GE(waited, std::chrono::milliseconds(25));
}

TEST_F(Win32Clipboard, GlobalCopyAndReadBytes) {
    using namespace nalvo::clipboard_windows;
    auto copied = clipboard_global_copy("xyz");
    ASSERT_TRUE(copied);
    ASSERT_TRUE(OpenClipboard(window));
    EmptyClipboard();
    ASSERT_TRUE(SetClipboardData(7, *copied));
    EXPECT_EQ(read_clipboard_bytes(7), "xyz");
    EXPECT_EQ(read_clipboard_bytes(9), std::nullopt);
    CloseClipboard();
    emulation::fail_allocations(1);
    auto failed = clipboard_global_copy("xyz");
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "Clipboard allocation failed");
    EXPECT_EQ(emulation::caller_owned_handles(), 0u);
}

TEST_F(Win32Clipboard, ReadBytesTakesOneByteUpToTheFormatLimit) {
    using namespace nalvo::clipboard_windows;
    struct Case {
        std::size_t size;
        bool present;
    };
    const Case cases[] = {{0, false}, {1, true}, {134'217'728, true}, {134'217'729, false}};
    for (const auto& c : cases) {
        HGLOBAL mem = GlobalAlloc(GMEM_MOVEABLE, c.size);
        ASSERT_TRUE(mem || c.size == 0) << c.size;
        if (c.size) {
            auto* bytes = static_cast<char*>(GlobalLock(mem));
            bytes[0] = 'a';
            bytes[c.size - 1] = 'z';
            GlobalUnlock(mem);
        }
        ASSERT_TRUE(OpenClipboard(window));
        EmptyClipboard();
        if (!SetClipboardData(7, mem) && mem) GlobalFree(mem);
        auto read = read_clipboard_bytes(7);
        CloseClipboard();
        ASSERT_EQ(read.has_value(), c.present) << c.size;
        if (read) {
            EXPECT_EQ(read->size(), c.size);
            EXPECT_EQ(read->back(), 'z');
        }
    }
}

} // namespace
} // namespace platform::win32
