/*
 * Reads the whole clipboard into one Transfer: the text, the HTML, the application's format and
 * the files that CF_HDROP lists, or, when it lists none, the framework's clipboard image as a PNG.
 * read_clipboard takes the sequence number before it opens the clipboard and reads every format
 * within one open span. It compares that number again after the clipboard is closed and after the
 * image read, and fails with kChanged when another write came in between, so every part comes from
 * one clipboard state. Listed files are read whole, under a per-file limit and a limit on their
 * total Base64.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include <platform/url.hpp>
#include <platform/utf8.hpp>

#include "clipboard/image_codec.hpp"
#include "clipboard/mime.hpp"
#include "clipboard_windows/clipboard_win32.hpp"
#include "clipboard_windows/formats.hpp"
#include "clipboard_windows/transfer_io.hpp"

namespace nalvo::clipboard_windows {

using namespace platform::win32;
using clipboard::FileData;
using clipboard::Transfer;

// The whole file, refusing anything but a regular file: a FIFO or device would block the
// worker or never end.
platform::Result<std::string> read_listed_file(const std::filesystem::path& path, std::size_t limit) {
    std::error_code error;
    auto status = std::filesystem::symlink_status(path, error);
    // symlink_status looks at a link itself, so a link is refused as not regular.
    if (error) return platform::fail(os_error_text(error));
    if (status.type() != std::filesystem::file_type::regular) return platform::fail(clipboard::kFileUnavailable);
    auto size = std::filesystem::file_size(path, error);
    if (error) return platform::fail(os_error_text(error));
    if (size > limit) return platform::fail(clipboard::kFileUnavailable);
    // O_NOFOLLOW refuses a link put in place after the check, and O_NONBLOCK keeps the open from
    // waiting on a FIFO put there.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) return platform::fail(os_error_text(std::error_code(errno, std::generic_category())));
    // Read straight into a buffer of the size the file had, with one byte more to see it grow;
    // a file that grows while it is read stays within the limit.
    const std::size_t past_limit = limit < SIZE_MAX ? limit + 1 : limit;
    // One byte more than the size seen: with size 100 and limit 1000 the buffer is 101 bytes, and
    // filling all 101 shows the file grew.
    std::string bytes(std::min(static_cast<std::size_t>(size) + 1, past_limit), '\0');
    std::size_t filled = 0;
    for (;;) {
        // Doubles plus one, but never past limit + 1, so the check below catches the first byte
        // over the limit.
        if (filled == bytes.size()) bytes.resize(std::min(bytes.size() * 2 + 1, past_limit));
        auto n = ::read(fd, bytes.data() + filled, bytes.size() - filled);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            auto failure = std::error_code(errno, std::generic_category());
            ::close(fd);
            return platform::fail(os_error_text(failure));
        }
        if (n == 0) break;
        filled += static_cast<std::size_t>(n);
        if (filled > limit) {
            ::close(fd);
            return platform::fail(clipboard::kFileUnavailable);
        }
    }
    // A file that shrank yields just the bytes read.
    bytes.resize(filled);
    ::close(fd);
    return bytes;
}

namespace {

platform::Status read_file_list(std::vector<FileData>& files, const ReadLimits& limits) {
    HANDLE drop = GetClipboardData(CF_HDROP);
    // No CF_HDROP is no files, not a failure.
    if (!drop) return platform::ok();
    UINT count = DragQueryFileW(drop, kDragQueryCount, nullptr, 0);
    if (count > clipboard::kMaxReadFiles) return platform::fail(clipboard::kTooLarge);
    std::size_t base64_total = 0;
    for (UINT i = 0; i < count; ++i) {
        UINT length = DragQueryFileW(drop, i, nullptr, 0);
        // The count query leaves out the NUL, so the buffer takes one unit more for the copy, then
        // the NUL is dropped.
        std::u16string units(std::size_t(length) + 1, u'\0');
        DragQueryFileW(drop, i, units.data(), length + 1);
        units.resize(length);
        // A name that is not UTF-8 keeps its bytes; only `name` below is lossy text.
        std::filesystem::path path(platform::utf8::path_from_utf16(units));
        // One unreadable file fails the whole read.
        auto bytes = NALVO_TRY(read_listed_file(path, limits.file_bytes));
        FileData file;
        file.name = platform::utf8::encode(platform::utf8::decode_lossy(path.filename().native()));
        file.mime_type = std::string(clipboard::mime_for_path(path));
        file.base64 = platform::base64_encode(bytes);
        base64_total += file.base64.size();
        // The running total is checked after each file, so the read stops at the first file that
        // passes the limit.
        if (base64_total > limits.base64_total) return platform::fail(clipboard::kTooLarge);
        files.push_back(std::move(file));
    }
    return platform::ok();
}

platform::Result<std::optional<FileData>> clipboard_image(platform::App& app) {
    auto image = app.clipboard().read_image();
    if (!image) return std::optional<FileData>();
    std::uint64_t needed = 0;
    // width * height * 4 with overflow checks: 2 by 3 pixels need 24 bytes.
    bool overflow = __builtin_mul_overflow(std::uint64_t(image->width), std::uint64_t(image->height), &needed) ||
                    __builtin_mul_overflow(needed, std::uint64_t(4), &needed);
    if (overflow || image->rgba.size() < needed) return platform::fail(clipboard::kInvalidImage);
    if (image->rgba.size() > clipboard::kMaxImageRgba) return platform::fail(clipboard::kImageTooLarge);
    clipboard::DecodedImage decoded;
    decoded.width = image->width;
    decoded.height = image->height;
    decoded.channels = 4;
    decoded.bit_depth = 8;
    // Only the needed bytes are copied; any extra RGBA bytes are ignored.
    decoded.pixels.assign(reinterpret_cast<const char*>(image->rgba.data()), static_cast<std::size_t>(needed));
    auto png = NALVO_TRY(clipboard::encode_png(decoded));
    return std::optional<FileData>(FileData{"image.png", "image/png", platform::base64_encode(png)});
}

} // namespace

platform::Result<Transfer> read_clipboard(platform::App& app, const ReadLimits& limits) {
    HWND owner = NALVO_TRY(clipboard_owner_window(app));
    // Taken before the open, so a write that lands between the open and the reads is still caught.
    DWORD sequence = GetClipboardSequenceNumber();
    NALVO_TRY(open_clipboard(owner));
    clipboard::Item item;
    std::optional<std::string> nalvos;
    {
        // Closes the clipboard at the end of the block, also on the early returns inside it.
        OpenClipboardScope scope;
        // Another program's contents come in at the first GetClipboardData; when its owner
        // stalls, the read fails rather than answer the clipboard empty.
        SetLastError(ERROR_SUCCESS);
        auto text = read_clipboard_bytes(CF_UNICODETEXT);
        if (!text && GetLastError() == ERROR_TIMEOUT) return platform::fail(clipboard::kOwnerNotAnswering);
        if (text) item.text = text_from_unicode_bytes(*text);
        // A failed registration answers 0 and the format is skipped rather than failing the read.
        if (UINT html_format = register_clipboard_format(clipboard::kHtmlFormat))
            if (auto html = read_clipboard_bytes(html_format)) item.html = html_from_clipboard(*html);
        if (UINT nalvos_format = register_clipboard_format(clipboard::kNalvosFormat))
            if (auto bytes = read_clipboard_bytes(nalvos_format)) nalvos = nalvos_from_bytes(*bytes);
        NALVO_TRY(read_file_list(item.files, limits));
    }
    // Checked after the close, covering every format read in the span.
    if (GetClipboardSequenceNumber() != sequence) return platform::fail(clipboard::kChanged);
    Transfer transfer;
    transfer.nalvos = std::move(nalvos);
    transfer.token = std::to_string(sequence);
    // The image is read outside the open span; the check after it covers this read as well.
    if (item.files.empty())
        if (auto image = NALVO_TRY(clipboard_image(app))) item.files.push_back(std::move(*image));
    if (GetClipboardSequenceNumber() != sequence) return platform::fail(clipboard::kChanged);
    transfer.items.push_back(std::move(item));
    return transfer;
}

// The description followed by the raw error number, e.g. "... (os error 2)".
std::string os_error_text(const std::error_code& error) {
    return error.message() + " (os error " + std::to_string(error.value()) + ")";
}

} // namespace nalvo::clipboard_windows
