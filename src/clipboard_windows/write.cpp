#include <fcntl.h>
#include <unistd.h>

#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <set>

#include <platform/files.hpp>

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
    // For the first file with a PNG, which the clipboard also takes as a bitmap: the pixels
    // that PNG holds, kept rather than decoded from it again.
    std::optional<clipboard::DecodedImage> image;
};

bool is_reserved_device(std::u16string_view stem) {
    static constexpr std::u16string_view kNames[] = {u"CON", u"PRN", u"AUX", u"NUL"};
    std::u16string upper(stem);
    for (auto& c : upper)
        if (c >= u'a' && c <= u'z') c = static_cast<char16_t>(c - 32);
    for (auto name : kNames)
        if (upper == name) return true;
    return upper.size() == 4 && (upper.starts_with(u"COM") || upper.starts_with(u"LPT")) && upper[3] >= u'1' &&
           upper[3] <= u'9';
}

std::uint64_t nanoseconds_since_epoch() {
    auto since = std::chrono::system_clock::now().time_since_epoch();
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
    return ns < 0 ? 0 : static_cast<std::uint64_t>(ns);
}

// The staging roots of this process: those of writes still running and, by staging folder,
// the two latest that the clipboard took: the one it offers and the one before it, whose files
// another program may still be pasting. Every other root goes once a write has succeeded.
struct OfferedRoots {
    std::filesystem::path latest;
    std::filesystem::path previous;
};

struct StagingRoots {
    std::mutex mutex;
    std::function<std::uint64_t()> clock = nanoseconds_since_epoch;
    std::multiset<std::filesystem::path> in_use;
    std::map<std::filesystem::path, OfferedRoots> offered;
};

StagingRoots& staging_roots() {
    static StagingRoots roots;
    return roots;
}

std::optional<std::uint64_t> root_time(const std::filesystem::path& root) {
    auto name = root.filename().string();
    if (name.empty() || name.size() > 20 || name.find_first_not_of("0123456789") != std::string::npos)
        return std::nullopt;
    return std::stoull(name);
}

// The newest root on disk by its time besides those of running writes: at start, the previous
// run's last write.
std::optional<std::filesystem::path> newest_root(const StagingRoots& roots, const std::filesystem::path& folder) {
    std::optional<std::filesystem::path> newest;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
        if (roots.in_use.contains(entry.path())) continue;
        auto time = root_time(entry.path());
        if (time && (!newest || *time > *root_time(*newest))) newest = entry.path();
    }
    return newest;
}

// Until this process has given the clipboard files, the newest root on disk stands for the
// one it offers.
OfferedRoots& offered_roots(StagingRoots& roots, const std::filesystem::path& folder) {
    auto& offered = roots.offered[folder];
    if (offered.latest.empty()) offered.latest = newest_root(roots, folder).value_or(std::filesystem::path());
    return offered;
}

void prune_staging(const std::filesystem::path& folder) {
    auto& roots = staging_roots();
    std::vector<std::filesystem::path> stale;
    {
        std::lock_guard lock(roots.mutex);
        const auto& offered = offered_roots(roots, folder);
        std::error_code error;
        for (const auto& entry : std::filesystem::directory_iterator(folder, error))
            if (root_time(entry.path()) && !roots.in_use.contains(entry.path()) && entry.path() != offered.latest &&
                entry.path() != offered.previous)
                stale.push_back(entry.path());
    }
    // Outside the lock, which a write takes with the clipboard open. A stale root stays stale: it
    // is neither running nor offered, and a new root never takes the name of one that exists.
    std::error_code error;
    for (const auto& root : stale) std::filesystem::remove_all(root, error);
}

// A root of this write's own: made with mkdir, which fails when the name exists, so writes
// in the same nanosecond or after the clock stepped back never share one. Unless the clipboard
// took its files, it goes with the write.
class StagingRoot {
public:
    static platform::Result<StagingRoot> create(const std::filesystem::path& folder) {
        auto& roots = staging_roots();
        std::lock_guard lock(roots.mutex);
        std::error_code error;
        std::filesystem::create_directories(folder, error);
        if (error) return platform::fail(os_error_text(error));
        for (std::uint64_t time = roots.clock();; ++time) {
            auto root = folder / std::to_string(time);
            if (::mkdir(root.c_str(), 0755) == 0) {
                roots.in_use.insert(root);
                return StagingRoot(folder, root);
            }
            if (errno != EEXIST) return platform::fail(os_error_text(std::error_code(errno, std::generic_category())));
        }
    }
    StagingRoot(StagingRoot&& other) noexcept
        : folder_(std::move(other.folder_)), path_(std::move(other.path_)), offered_(other.offered_) {
        other.path_.clear();
    }
    ~StagingRoot() {
        if (path_.empty()) return;
        std::error_code error;
        if (!offered_) std::filesystem::remove_all(path_, error);
        auto& roots = staging_roots();
        std::lock_guard lock(roots.mutex);
        if (auto found = roots.in_use.find(path_); found != roots.in_use.end()) roots.in_use.erase(found);
    }
    // The clipboard names the files now. Called with the clipboard still open, so that writes
    // record their roots in the order the clipboard took them.
    void offer() {
        auto& roots = staging_roots();
        std::lock_guard lock(roots.mutex);
        auto& offered = offered_roots(roots, folder_);
        offered.previous = offered.latest;
        offered.latest = path_;
        offered_ = true;
    }
    const std::filesystem::path& folder() const { return folder_; }
    const std::filesystem::path& path() const { return path_; }

private:
    StagingRoot(std::filesystem::path folder, std::filesystem::path path)
        : folder_(std::move(folder)), path_(std::move(path)) {}
    std::filesystem::path folder_;
    std::filesystem::path path_;
    bool offered_ = false;
};

// The bytes of each file are decoded, staged and dropped in turn, and so is its Base64 once
// decoded: the write holds one file's bytes at a time beside the transfer.
platform::Result<std::vector<StagedClipboardFile>> stage_files(platform::App& app, Transfer& transfer,
                                                               const WriteLimits& limits,
                                                               std::optional<StagingRoot>& root) {
    std::vector<StagedClipboardFile> staged;
    std::size_t total = 0, n = 0;
    bool imaged = false;
    for (auto& item : transfer.items)
        for (auto& file : item.files) {
            if (++n > clipboard::kMaxWriteFiles) return platform::fail(clipboard::kTooLarge);
            if (file.base64.size() > limits.file_base64) return platform::fail(clipboard::kTooLarge);
            auto bytes = NALVO_TRY(clipboard::base64_decode(file.base64));
            std::string().swap(file.base64);
            total += bytes.size();
            if (total > limits.total_bytes) return platform::fail(clipboard::kTooLarge);
            if (!root) root.emplace(NALVO_TRY(StagingRoot::create(app.paths().cache / "clipboard")));
            auto folder = root->path() / std::to_string(n);
            if (::mkdir(folder.c_str(), 0755) != 0)
                return platform::fail(os_error_text(std::error_code(errno, std::generic_category())));
            StagedClipboardFile entry{folder / sanitize_clipboard_file_name(file.name), std::nullopt, std::nullopt};
            if (auto written = platform::create_new_file(entry.path, bytes); !written)
                return platform::fail(written.error());
            if (file.mime_type.starts_with("image/")) {
                clipboard::DecodedImage image;
                if (auto png = clipboard::decode_image_to_png(bytes, image)) {
                    entry.png = std::move(*png);
                    if (!imaged) entry.image = std::move(image);
                    imaged = true;
                }
            }
            staged.push_back(std::move(entry));
        }
    return staged;
}

// The members of the items that are present (null skipped), in item order.
std::vector<std::string_view> present(const Transfer& transfer, std::optional<std::string> clipboard::Item::*member) {
    std::vector<std::string_view> values;
    for (const auto& item : transfer.items)
        if (const auto& value = item.*member) values.push_back(*value);
    return values;
}

// Once in its global block, a member's text goes: the write holds each large text once or
// twice, never three times.
void release(Transfer& transfer, std::optional<std::string> clipboard::Item::*member) {
    for (auto& item : transfer.items)
        if (auto& value = item.*member) std::string().swap(*value);
}

platform::Status add_filled(PendingFormats& pending, UINT format, std::size_t size,
                            const std::function<void(char*)>& fill) {
    pending.add(format, NALVO_TRY(clipboard_global_fill(size, fill)));
    return platform::ok();
}

platform::Status add_format(PendingFormats& pending, UINT format, std::string_view bytes) {
    pending.add(format, NALVO_TRY(clipboard_global_copy(bytes)));
    return platform::ok();
}

platform::Status build_formats(PendingFormats& pending, Transfer& transfer,
                               const std::vector<StagedClipboardFile>& staged) {
    {
        JoinedText text{present(transfer, &clipboard::Item::text), "\n\n"};
        Utf16zText units(text);
        NALVO_TRY(add_filled(pending, CF_UNICODETEXT, units.size(), [&](char* out) { units.write(out); }));
    }
    release(transfer, &clipboard::Item::text);
    // HTML is skipped when every fragment is empty or missing; the others join by a rule.
    JoinedText html{present(transfer, &clipboard::Item::html), "<hr>"};
    bool has_fragment = false;
    for (auto fragment : html.pieces) has_fragment = has_fragment || !fragment.empty();
    if (has_fragment) {
        std::size_t bytes = html.size();
        NALVO_TRY(
            add_filled(pending, register_clipboard_format(clipboard::kHtmlFormat), html_format_document_size(bytes),
                       [&](char* out) { write_html_format_document(out, bytes, [&](char* at) { html.write(at); }); }));
    }
    html.pieces.clear();
    release(transfer, &clipboard::Item::html);
    if (const auto& nalvos = transfer.nalvos) {
        NALVO_TRY(add_filled(pending, register_clipboard_format(clipboard::kNalvosFormat), nalvos->size() + 1,
                             [&](char* out) { *std::copy(nalvos->begin(), nalvos->end(), out) = '\0'; }));
        std::string().swap(*transfer.nalvos);
    }
    if (!staged.empty()) {
        std::vector<std::filesystem::path> paths;
        for (const auto& file : staged) paths.push_back(file.path);
        NALVO_TRY(add_format(pending, CF_HDROP, dropfiles_block(paths)));
    }
    for (const auto& file : staged) {
        if (!file.png) continue;
        NALVO_TRY(add_format(pending, register_clipboard_format(clipboard::kPngFormat), *file.png));
        auto rgba = clipboard::to_rgba8(*file.image);
        NALVO_TRY(add_filled(pending, CF_DIB, platform::win32::dib_size(rgba),
                             [&](char* out) { platform::win32::write_dib(rgba, out); }));
        break;
    }
    return platform::ok();
}

// Cuts the stem at a character boundary until the name fits in a file system's 255 bytes;
// the extension stays unless it alone is too long.
std::string fit_file_name_bytes(std::string name) {
    constexpr std::size_t kMaxBytes = 255;
    if (name.size() <= kMaxBytes) return name;
    auto dot = name.rfind('.');
    std::string extension =
        dot != std::string::npos && dot > 0 && name.size() - dot < kMaxBytes / 2 ? name.substr(dot) : "";
    std::string stem = name.substr(0, name.size() - extension.size());
    std::size_t cut = kMaxBytes - extension.size();
    // Back to the first byte of a character: continuation bytes are 10xxxxxx.
    while (cut > 0 && (static_cast<unsigned char>(stem[cut]) & 0xC0) == 0x80) --cut;
    return stem.substr(0, cut) + extension;
}

} // namespace

std::string sanitize_clipboard_file_name(std::string_view name) {
    std::u16string units = platform::utf8::to_utf16(name);
    if (auto slash = units.find_last_of(u"/\\"); slash != std::u16string::npos) units.erase(0, slash + 1);
    for (auto& c : units)
        if (c <= 0x1F || (c >= 0x7F && c <= 0x9F) ||
            std::u16string_view(u"<>:|?*\"").find(c) != std::u16string_view::npos)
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
    if (is_reserved_device(stem)) out = "_" + out;
    return fit_file_name_bytes(out);
}

void prune_clipboard_staging(platform::App& app) { prune_staging(app.paths().cache / "clipboard"); }

void set_clipboard_staging_clock(std::function<std::uint64_t()> clock) {
    auto& roots = staging_roots();
    std::lock_guard lock(roots.mutex);
    roots.clock = clock ? std::move(clock) : nanoseconds_since_epoch;
}

platform::Status write_clipboard(platform::App& app, Transfer transfer, const WriteLimits& limits) {
    if (transfer.items.size() > clipboard::kMaxWriteItems) return platform::fail(clipboard::kTooLarge);
    if (clipboard::compact_json_size(transfer) > limits.json) return platform::fail(clipboard::kTooLarge);
    std::optional<StagingRoot> root;
    auto staged = NALVO_TRY(stage_files(app, transfer, limits, root));
    HWND owner = NALVO_TRY(clipboard_owner_window(app));
    PendingFormats pending;
    NALVO_TRY(build_formats(pending, transfer, staged));
    if (pending.has_unregistered()) return platform::fail(clipboard::kRegistrationFailed);
    NALVO_TRY(open_clipboard(owner));
    OpenClipboardScope scope;
    if (!EmptyClipboard()) return platform::fail(clipboard::kWriteFailed);
    bool complete = pending.hand_over();
    // A format refused after the file list leaves the list on the clipboard, naming these files.
    if (root && pending.handed_over(CF_HDROP)) root->offer();
    scope.close();
    if (!complete) return platform::fail(clipboard::kWriteIncomplete);
    if (root) prune_staging(root->folder());
    return platform::ok();
}

} // namespace nalvo::clipboard_windows
