// The store's side of the desktop's clipboard, with a stand-in host: what is published and
// when, how another program's copy replaces the store, and that the host is called outside
// the store's lock while the caller keeps the clipboard open.
#include <gtest/gtest.h>

#include <cstring>
#include <thread>

#include <platform/win32_clipboard.hpp>
#include <platform/win32_clipboard_formats.hpp>

#include "stand_in_host.hpp"

namespace platform::win32 {
namespace {

using emulation::SystemFormat;
using StandInHost = desktop_clipboard::StandInHost;

// Each test gets an emptied emulation with its own host installed; the host's hooks call back into
// Win32, so a store that called the host while holding its lock would deadlock.
class SystemHost : public ::testing::Test {
protected:
    void SetUp() override {
        // Reset comes first so no store contents or host from an earlier test carry over.
        emulation::reset();
        emulation::install_system_host(host);
        html = RegisterClipboardFormatW(u"HTML Format");
        // A Win32 call from inside the host would deadlock if the store's lock were held.
        host->inside_fetch = host->inside_publish = [] { (void)GetClipboardSequenceNumber(); };
    }
    // Reset also removes the installed host, as the first test checks.
    void TearDown() override { emulation::reset(); }

    // One whole opening: open, empty, set each format, close; the close is where a changed store
    // gets published.
    void write(std::initializer_list<std::pair<UINT, std::string>> formats) {
        ASSERT_TRUE(OpenClipboard(window));
        ASSERT_TRUE(EmptyClipboard());
        for (const auto& [format, bytes] : formats) {
            HGLOBAL mem = nullptr;
            // Empty bytes leave a null handle, which SetClipboardData takes as a delayed format
            // and answers with null, so the assertion lets that case through.
            if (!bytes.empty()) {
                mem = GlobalAlloc(GMEM_MOVEABLE, bytes.size());
                std::memcpy(GlobalLock(mem), bytes.data(), bytes.size());
                GlobalUnlock(mem);
            }
            ASSERT_TRUE(SetClipboardData(format, mem) || bytes.empty());
        }
        ASSERT_TRUE(CloseClipboard());
    }

    // The format's bytes in one opening of its own; none when absent.
    std::optional<std::string> read(UINT format) {
        // A failed open gives a marker string rather than nullopt, so it cannot pass for an absent
        // format.
        if (!OpenClipboard(window)) return std::string("(not opened)");
        std::optional<std::string> bytes;
        if (HANDLE data = GetClipboardData(format)) {
            bytes = std::string(static_cast<const char*>(GlobalLock(data)), GlobalSize(data));
            GlobalUnlock(data);
        }
        // Closed on both paths, found or not, so the next opening is not refused.
        CloseClipboard();
        return bytes;
    }

    std::shared_ptr<StandInHost> host = std::make_shared<StandInHost>();
    HWND window = reinterpret_cast<HWND>(0x20);
    // Filled in SetUp with the id the emulation gives "HTML Format".
    UINT html = 0;
};

TEST_F(SystemHost, AnOpeningThatChangedDataPublishesTheStoreWhenItCloses) {
    UINT delayed = RegisterClipboardFormatW(u"Delayed");
    // The delayed format has empty bytes, so it is set with a null handle.
    write({{CF_UNICODETEXT, unicode_text_bytes("hi")}, {html, "<b>"}, {delayed, ""}});
    ASSERT_EQ(host->published.size(), 1u);
    // The publish happens at CloseClipboard, inside write, so it is already recorded here.
    EXPECT_EQ(host->published[0].formats,
              (std::vector<SystemFormat>{{CF_UNICODETEXT, "", unicode_text_bytes("hi")}, {0, "HTML Format", "<b>"}}))
        << "registered formats go by the name they were registered with; delayed ones have nothing to hand on";
    // The publish carries the sequence number the write left, so the host can tell which change it
    // was handed.
    EXPECT_EQ(host->published[0].sequence, GetClipboardSequenceNumber());

    EXPECT_EQ(read(CF_UNICODETEXT), unicode_text_bytes("hi"));
    ASSERT_TRUE(OpenClipboard(window));
    ASSERT_TRUE(CloseClipboard());
    EXPECT_EQ(host->published.size(), 1u) << "openings that change nothing publish nothing";

    // Empty list: the opening only empties, and that still counts as a change worth publishing.
    write({});
    ASSERT_EQ(host->published.size(), 2u);
    EXPECT_TRUE(host->published[1].formats.empty()) << "emptying the clipboard empties the system's";
    EXPECT_EQ(host->fetches, 0);

    // Reset leaves no host installed, the same state TearDown leaves.
    emulation::reset();
    EXPECT_EQ(emulation::system_host(), nullptr);
}

TEST_F(SystemHost, AnotherProgramsCopyReplacesTheStoreAndIsFetchedOnce) {
    // Change count is still 0 here, so this write publishes and imports nothing.
    write({{CF_UNICODETEXT, unicode_text_bytes("ours")}});
    host->contents = {
        {CF_UNICODETEXT, "", unicode_text_bytes("theirs")}, {0, "html FORMAT", "<i>"}, {CF_DIB, "", "dib"}};
    // Another thread is refused OpenClipboard during the fetch, which shows the reader still holds
    // the clipboard while the store's lock is released.
    host->inside_fetch = [] {
        (void)GetClipboardSequenceNumber();
        std::thread([] {
            EXPECT_FALSE(OpenClipboard(nullptr)) << "the reader keeps the clipboard open while it fetches";
        }).join();
    };
    DWORD before = GetClipboardSequenceNumber();
    host->changes = 1;

    ASSERT_TRUE(OpenClipboard(window));
    // Noticing one foreign change moves the number by 2: from 5, the opening sees 7.
    EXPECT_EQ(GetClipboardSequenceNumber(), before + 2);
    // The store's own "ours" handles are freed as soon as the change is noticed, before any fetch.
    EXPECT_EQ(emulation::clipboard_owned_handles(), 0u) << "the handles the clipboard held are freed";
    EXPECT_EQ(emulation::owner(), nullptr);
    EXPECT_EQ(host->fetches, 0) << "nothing is fetched until something is read";
    HANDLE text = GetClipboardData(CF_UNICODETEXT);
    ASSERT_TRUE(text);
    EXPECT_EQ(std::string(static_cast<const char*>(GlobalLock(text)), GlobalSize(text)), unicode_text_bytes("theirs"));
    GlobalUnlock(text);
    // GlobalFree hands back the handle when it cannot free it; here that means the clipboard still
    // owns the imported data.
    EXPECT_EQ(GlobalFree(text), text) << "the clipboard owns the imported handle";
    EXPECT_TRUE(GetClipboardData(html)) << "registered names match without regard to case";
    EXPECT_TRUE(GetClipboardData(CF_DIB));
    ASSERT_TRUE(CloseClipboard());
    // Only the earlier write has published; imported data is not sent back to the host.
    EXPECT_EQ(host->published.size(), 1u) << "an import is no write";

    EXPECT_EQ(read(html), "<i>");
    EXPECT_EQ(read(CF_UNICODETEXT), unicode_text_bytes("theirs"));
    EXPECT_EQ(host->fetches, 1) << "reading again takes the store's copy";
    // The imported data is read twice more with no fetch and no further sequence move.
    EXPECT_EQ(GetClipboardSequenceNumber(), before + 2);
}

TEST_F(SystemHost, AStalledFetchFailsItsOpeningAndIsTriedAgainAtTheNext) {
    host->contents = {{CF_UNICODETEXT, "", unicode_text_bytes("late")}};
    // Every fetch now fails, as when the owning program does not answer.
    host->stalls = true;
    host->changes = 1;
    ASSERT_TRUE(OpenClipboard(window));
    DWORD changed = GetClipboardSequenceNumber();
    // Cleared first so ERROR_TIMEOUT can only come from the GetClipboardData call.
    SetLastError(ERROR_SUCCESS);
    EXPECT_EQ(GetClipboardData(CF_UNICODETEXT), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_TIMEOUT) << "the stall is told apart from an absent format";
    // A second format in the same opening fails the same way without a second fetch.
    EXPECT_EQ(GetClipboardData(html), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_TIMEOUT);
    EXPECT_EQ(host->fetches, 1) << "one stall per opening, not one per format";
    ASSERT_TRUE(CloseClipboard());

    host->stalls = false;
    // The failed fetch left the import pending, so the next opening fetches again and succeeds.
    EXPECT_EQ(read(CF_UNICODETEXT), unicode_text_bytes("late")) << "the import stayed pending";
    EXPECT_EQ(host->fetches, 2);
    EXPECT_EQ(read(CF_UNICODETEXT), unicode_text_bytes("late"));
    EXPECT_EQ(host->fetches, 2);
    // Neither the stall nor the retry moves the number again after the first notice.
    EXPECT_EQ(GetClipboardSequenceNumber(), changed) << "the change counts once";
}

TEST_F(SystemHost, TheSequenceNumberMovesBeforeTheOpeningThatReadsTheChange) {
    host->contents = {{CF_UNICODETEXT, "", unicode_text_bytes("a")}};
    DWORD start = GetClipboardSequenceNumber();
    host->changes = 1;
    // Asking for the number is enough to notice the change, with no opening: start 10 gives 12.
    DWORD noticed = GetClipboardSequenceNumber();
    EXPECT_EQ(noticed, start + 2) << "a read that checks the number before and after sees one change, before it";
    EXPECT_EQ(read(CF_UNICODETEXT), unicode_text_bytes("a"));
    EXPECT_EQ(GetClipboardSequenceNumber(), noticed);

    ASSERT_TRUE(OpenClipboard(window));
    // Arrives while this process holds the clipboard; the store keeps the earlier import until the
    // close.
    host->changes = 2;
    host->contents = {};
    EXPECT_EQ(GetClipboardSequenceNumber(), noticed) << "no change lands while this process has the clipboard open";
    EXPECT_TRUE(GetClipboardData(CF_UNICODETEXT));
    ASSERT_TRUE(CloseClipboard());
    // At close the deferred change is noticed and the number moves by 2 again.
    EXPECT_EQ(GetClipboardSequenceNumber(), noticed + 2);
    // The host now answers an empty list, so the import leaves no formats and no handles.
    EXPECT_EQ(read(CF_UNICODETEXT), std::nullopt) << "an owner that answered nothing leaves the clipboard empty";
    EXPECT_EQ(emulation::clipboard_owned_handles(), 0u);
    EXPECT_EQ(host->fetches, 2);
}

TEST_F(SystemHost, AWriteAfterAnotherProgramsCopyFetchesNothingAndOwnsTheClipboard) {
    host->contents = {{CF_UNICODETEXT, "", unicode_text_bytes("theirs")}};
    // Changes counted before this process's write are taken as already seen, so the write neither
    // fetches nor later imports them.
    host->changes = 3;
    write({{CF_UNICODETEXT, unicode_text_bytes("ours")}});
    EXPECT_EQ(host->fetches, 0);
    EXPECT_EQ(read(CF_UNICODETEXT), unicode_text_bytes("ours"))
        << "changes before this process took the system clipboard are not imported again";
    // A change after the write is new, so the next read imports "theirs".
    host->changes = 4;
    EXPECT_EQ(read(CF_UNICODETEXT), unicode_text_bytes("theirs"));
    EXPECT_EQ(host->fetches, 1);
}

TEST_F(SystemHost, SettingDataDuringAnOpeningThatNoticedAChangeDropsTheImport) {
    host->contents = {{CF_UNICODETEXT, "", unicode_text_bytes("theirs")}, {CF_DIB, "", "dib"}};
    host->changes = 1;
    ASSERT_TRUE(OpenClipboard(window));
    HGLOBAL mem = GlobalAlloc(GMEM_MOVEABLE, 2);
    ASSERT_EQ(SetClipboardData(CF_UNICODETEXT, mem), mem);
    // Setting data in the opening that noticed the change drops the pending import, so the host's
    // DIB never arrives and nothing is fetched.
    EXPECT_FALSE(GetClipboardData(CF_DIB));
    ASSERT_TRUE(CloseClipboard());
    EXPECT_EQ(host->fetches, 0);
    ASSERT_EQ(host->published.size(), 1u);
    // Only the data set in that opening is published.
    EXPECT_EQ(host->published[0].formats, (std::vector<SystemFormat>{{CF_UNICODETEXT, "", std::string(2, '\0')}}));
}

} // namespace
} // namespace platform::win32
