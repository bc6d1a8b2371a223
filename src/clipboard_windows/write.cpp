#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include <platform/utf8.hpp>
#include <platform/win32_clipboard_service.hpp>

#include "clipboard/base64.hpp"
#include "clipboard/image_codec.hpp"
#include "clipboard_windows/clipboard_win32.hpp"
#include "clipboard_windows/formats.hpp"
#include "clipboard_windows/transfer_io.hpp"

namespace nalvo::clipboard_windows {

using namespace platform::win32;
using clipboard::Transfer;

namespace {

struct StagedClipboardFile {
    std::filesystem::path path;
    std::optional<std::string> png;
};

bool is_reserved_device(std::u16string_view stem) {
    static constexpr std::u16string_view kNames[] = {u"CON", u"PRN", u"AUX", u"NUL"};
    std::u16string upper(stem);
    for (auto& c : upper)
        if (c >= u'a' && c <= u'z') c = static_cast<char16_t>(c - 32);
    for (auto name : kNames)
        if (upper == name) return true;
    return upper.size() == 4 && (upper.starts_with(u"COM") || upper.starts_with(u"LPT")) && upper[3] >= u'1' && upper[3] <= u'9';
}

std::uint64_t nanoseconds_since_epoch() {
    auto since = std::chrono::system_clock::now().time_since_epoch();
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
    return ns < 0 ? 0 : static_cast<std::uint64_t>(ns);
}

platform::Status write_whole_file(const std::filesystem::path& path, std::string_view bytes) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return platform::fail(os_error_text(std::error_code(errno, std::generic_category())));
    std::size_t done = 0;
    while (done < bytes.size()) {
        auto n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            auto failure = std::error_code(errno, std::generic_category());
            ::close(fd);
            return platform::fail(os_error_text(failure));
        }
        done += static_cast<std::size_t>(n);
    }
    if (::close(fd) != 0) return platform::fail(os_error_text(std::error_code(errno, std::generic_category())));
    return platform::ok();
}

platform::Result<std::vector<StagedClipboardFile>> stage_files(platform::App& app, const Transfer& transfer,
                                                                const WriteLimits& limits) {
    std::filesystem::path root = app.paths().cache / "clipboard" / std::to_string(nanoseconds_since_epoch());
    std::vector<StagedClipboardFile> staged;
    std::size_t total = 0, n = 0;
    for (const auto& item : transfer.items)
        for (const auto& file : item.files) {
            if (++n > clipboard::kMaxWriteFiles) return platform::fail(clipboard::kTooLarge);
            if (file.base64.size() > limits.file_base64) return platform::fail(clipboard::kTooLarge);
            auto bytes = NALVO_TRY(clipboard::base64_decode(file.base64));
            total += bytes.size();
            if (total > limits.total_bytes) return platform::fail(clipboard::kTooLarge);
            auto folder = root / std::to_string(n);
            std::error_code error;
            std::filesystem::create_directories(folder, error);
            if (error) return platform::fail(os_error_text(error));
            StagedClipboardFile entry{folder / sanitize_clipboard_file_name(file.name), std::nullopt};
            NALVO_TRY(write_whole_file(entry.path, bytes));
            if (file.mime_type.starts_with("image/"))
                if (auto png = clipboard::decode_image_to_png(bytes)) entry.png = std::move(*png);
            staged.push_back(std::move(entry));
        }
    return staged;
}

std::string joined(const Transfer& transfer, std::optional<std::string> clipboard::Item::*member, std::string_view separator) {
    std::string out;
    bool first = true;
    for (const auto& item : transfer.items) {
        const auto& value = item.*member;
        if (!value) continue;
        if (!first) out += separator;
        out += *value;
        first = false;
    }
    return out;
}

platform::Status add_format(PendingFormats& pending, UINT format, std::string_view bytes) {
    pending.add(format, NALVO_TRY(clipboard_global_copy(bytes)));
    return platform::ok();
}

platform::Status build_formats(PendingFormats& pending, const Transfer& transfer, const std::vector<StagedClipboardFile>& staged) {
    NALVO_TRY(add_format(pending, CF_UNICODETEXT, encode_utf16z(joined(transfer, &clipboard::Item::text, "\n\n"))));
    // HTML is skipped when every fragment is empty or missing; the others join by a rule.
    std::string html;
    for (const auto& item : transfer.items)
        if (item.html && !item.html->empty()) html = joined(transfer, &clipboard::Item::html, "<hr>");
    if (!html.empty())
        NALVO_TRY(add_format(pending, register_clipboard_format(clipboard::kHtmlFormat), html_format_document(html)));
    if (transfer.nalvos) {
        std::string bytes = *transfer.nalvos;
        bytes += '\0';
        NALVO_TRY(add_format(pending, register_clipboard_format(clipboard::kNalvosFormat), bytes));
    }
    if (!staged.empty()) {
        std::vector<std::filesystem::path> paths;
        for (const auto& file : staged) paths.push_back(file.path);
        NALVO_TRY(add_format(pending, CF_HDROP, dropfiles_block(paths)));
    }
    for (const auto& file : staged) {
        if (!file.png) continue;
        NALVO_TRY(add_format(pending, register_clipboard_format(clipboard::kPngFormat), *file.png));
        auto decoded = NALVO_TRY(clipboard::decode_image(*file.png));
        NALVO_TRY(add_format(pending, CF_DIB, platform::win32::dib_from_rgba(clipboard::to_rgba8(decoded))));
        break;
    }
    return platform::ok();
}

} // namespace

std::string sanitize_clipboard_file_name(std::string_view name) {
    std::u16string units = platform::utf8::to_utf16(name);
    if (auto slash = units.find_last_of(u"/\\"); slash != std::u16string::npos) units.erase(0, slash + 1);
    for (auto& c : units)
        if (c <= 0x1F || (c >= 0x7F && c <= 0x9F) || std::u16string_view(u"<>:|?*\"").find(c) != std::u16string_view::npos)
            c = u'_';
    std::size_t begin = 0, end = units.size();
    while (begin < end && platform::utf8::is_white_space(units[begin])) ++begin;
    while (end > begin && platform::utf8::is_white_space(units[end - 1])) --end;
    while (end > begin && (units[end - 1] == u'.' || units[end - 1] == u' ')) --end;
    units = units.substr(begin, end - begin);
    if (units.empty()) return "attachment";
    // 150 scalar values: a surrogate pair counts once.
    std::size_t kept = 0, at = 0;
    while (at < units.size() && kept < clipboard::kMaxStagedName) {
        at += (units[at] >= 0xD800 && units[at] <= 0xDBFF && at + 1 < units.size()) ? 2 : 1;
        ++kept;
    }
    units.resize(at);
    std::u16string_view stem(units);
    stem = stem.substr(0, stem.find(u'.'));
    std::string out = platform::utf8::from_utf16(units);
    return is_reserved_device(stem) ? "_" + out : out;
}

platform::Status write_clipboard(platform::App& app, const Transfer& transfer, const WriteLimits& limits) {
    if (transfer.items.size() > clipboard::kMaxWriteItems) return platform::fail(clipboard::kTooLarge);
    if (platform::dump_json(clipboard::to_json(transfer)).size() > limits.json) return platform::fail(clipboard::kTooLarge);
    auto staged = NALVO_TRY(stage_files(app, transfer, limits));
    HWND owner = NALVO_TRY(clipboard_owner_window(app));
    PendingFormats pending;
    NALVO_TRY(build_formats(pending, transfer, staged));
    if (pending.has_unregistered()) return platform::fail(clipboard::kRegistrationFailed);
    NALVO_TRY(open_clipboard(owner));
    OpenClipboardScope scope;
    if (!EmptyClipboard()) return platform::fail(clipboard::kWriteFailed);
    if (!pending.hand_over()) return platform::fail(clipboard::kWriteIncomplete);
    return platform::ok();
}

} // namespace nalvo::clipboard_windows
