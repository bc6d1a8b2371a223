// The Win32 clipboard emulation joined to the desktop's CLIPBOARD selection: what this process
// puts on the emulated clipboard is offered to other programs in their formats, and what they
// copy replaces the emulation's contents the next time it is read.
//
// GTK is called on the loop thread only. Publishing hands the GTK part to the loop and waits
// for it, bounded. Fetching reads the selection over a connection of its own on the calling
// thread (on the loop thread it keeps the main loop turning while it waits).
#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <set>

#include <platform/image_header.hpp>
#include <platform/utf8.hpp>
#include <platform/win32_clipboard_formats.hpp>
#include <platform/win32_clipboard_service.hpp>

#include "desktop_impl.hpp"
#include "pixbuf.hpp"
#include "selection.hpp"

namespace platform::linux_desktop {

namespace {

using win32::emulation::SystemFormat;

// Another program answers a selection request when it likes, or never: a fetch fails when
// nothing arrives for this long, before the first answer or between two pieces of a large
// one, so a big copy that keeps coming is read to its end and a stalled owner is not.
constexpr auto kProgressLimit = std::chrono::milliseconds(2'000);
// The read's limit for one format; a larger answer counts as absent. It is read piece by
// piece and given up on at the limit, so no more than this is ever held.
constexpr std::size_t kMaxImportBytes = 134'217'728;
constexpr std::size_t kMaxTargetsBytes = std::size_t(1) << 20;
// The images read, by content and header; no SVG or other format whose size only its
// decoder knows.
constexpr std::string_view kRasterTypes[] = {"image/png",   "image/jpeg", "image/gif", "image/bmp",
                                             "image/x-bmp", "image/webp", "image/tiff"};
constexpr const char* kOwnerStalled = "Clipboard owner did not answer";

constexpr std::string_view kHtmlFormat = "HTML Format";
constexpr std::string_view kPngFormat = "PNG";
// Best first; the first four are what this process offers its text as.
constexpr const char* kTextTargets[] = {"UTF8_STRING", "text/plain;charset=utf-8", "STRING", "TEXT", "text/plain"};
constexpr std::size_t kOfferedTextTargets = 4;

enum Kind : guint { kText, kHtml, kImage, kUris, kKinds };

// What the host shares with GTK's callbacks, which may outlive it. Loop thread only, but the count.
struct Shared {
    // 1: whatever the clipboard held when the shell started is another program's.
    std::atomic<std::uint64_t> foreign_changes{1};
    const void* current = nullptr;  // this process's offer while the system clipboard has it
    std::optional<win32::DWORD> published;  // the newest sequence number published
    std::uint64_t owned_at = 0;             // foreign_changes when it was published
};

// This process's contents in the targets other programs ask for.
struct Offer {
    std::shared_ptr<Shared> shared;
    std::optional<std::string> data[kKinds];  // text (UTF-8), the HTML fragment, PNG, a URI list
};

bool same_name(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

const SystemFormat* find_format(const std::vector<SystemFormat>& formats, win32::UINT id, std::string_view name = {}) {
    for (const auto& format : formats)
        if ((id && format.format == id) || (!name.empty() && same_name(format.name, name))) return &format;
    return nullptr;
}

std::optional<std::string> png_of(const RgbaImage& image) {
    GRef<GdkPixbuf> pixbuf(new_pixbuf_of_rgba(image));
    if (!pixbuf) return std::nullopt;
    gchar* buffer = nullptr;
    gsize size = 0;
    GError* error = nullptr;
    if (!gdk_pixbuf_save_to_buffer(pixbuf.get(), &buffer, &size, "png", &error, nullptr)) {
        g_clear_error(&error);
        return std::nullopt;
    }
    std::string png(buffer, size);
    g_free(buffer);
    return png;
}

bool within_import_limits(const std::string& mime_type, std::string_view bytes) {
    auto size = raster_image_size(bytes);
    if (!size) return false;
    bool same_type = size->media_type == mime_type || (mime_type == "image/x-bmp" && size->media_type == "image/bmp");
    return same_type && fits_import_limits(*size);
}

// The pixels of a raster image; none when it does not decode or its header claims more than
// the limits (checked before the decoder sees a byte).
std::optional<RgbaImage> decode_image(const std::string& mime_type, std::string_view bytes) {
    if (!within_import_limits(mime_type, bytes)) return std::nullopt;
    GError* error = nullptr;
    GRef<GdkPixbufLoader> loader(gdk_pixbuf_loader_new_with_mime_type(mime_type.c_str(), &error));
    if (!loader) {
        g_clear_error(&error);
        return std::nullopt;
    }
    bool too_large = false;
    g_signal_connect(
        loader.get(), "size-prepared", G_CALLBACK(+[](GdkPixbufLoader*, gint width, gint height, gpointer flag) {
            if (std::uint64_t(std::max(width, 0)) * std::uint64_t(std::max(height, 0)) * 4 > kMaxImportPixelBytes)
                *static_cast<bool*>(flag) = true;
        }),
        &too_large);
    bool written = true;
    constexpr std::size_t kChunk = 64 * 1024;
    for (std::size_t at = 0; at < bytes.size() && written && !too_large; at += kChunk) {
        auto n = std::min(kChunk, bytes.size() - at);
        written = gdk_pixbuf_loader_write(loader.get(), reinterpret_cast<const guchar*>(bytes.data() + at), n, &error);
    }
    g_clear_error(&error);
    bool closed = gdk_pixbuf_loader_close(loader.get(), &error);  // always, or the loader complains when freed
    g_clear_error(&error);
    GdkPixbuf* pixbuf = gdk_pixbuf_loader_get_pixbuf(loader.get());
    if (!written || !closed || too_large || !pixbuf) return std::nullopt;
    auto image = rgba_of_pixbuf(pixbuf);
    if (!image) return std::nullopt;
    return std::move(*image);
}

std::string uri_list_of(std::string_view dropfiles) {
    std::string list;
    for (const auto& units : win32::paths_of_dropfiles(dropfiles)) {
        std::string path = utf8::path_from_utf16(units);
        GError* error = nullptr;
        gchar* uri = g_filename_to_uri(path.c_str(), nullptr, &error);  // escapes what a URI cannot hold
        if (!uri) {
            g_clear_error(&error);
            continue;
        }
        list.append(uri).append("\r\n");
        g_free(uri);
    }
    return list;
}

// Local files only: a URI of another scheme or host names nothing a CF_HDROP can hold.
std::vector<std::string> paths_of_uri_list(std::string_view list) {
    std::vector<std::string> paths;
    while (!list.empty()) {
        auto end = std::min(list.find('\n'), list.size());
        std::string line(list.substr(0, end));
        list.remove_prefix(std::min(end + 1, list.size()));
        while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\0')) line.pop_back();
        if (line.empty() || line.front() == '#') continue;
        gchar* host = nullptr;
        GError* error = nullptr;
        gchar* path = g_filename_from_uri(line.c_str(), &host, &error);
        g_clear_error(&error);
        if (path && (!host || std::string_view(host) == "localhost")) paths.emplace_back(path);
        g_free(path);
        g_free(host);
    }
    return paths;
}

std::unique_ptr<Offer> offer_of(const std::vector<SystemFormat>& formats) {
    auto offer = std::make_unique<Offer>();
    if (auto* text = find_format(formats, win32::CF_UNICODETEXT))
        offer->data[kText] = win32::text_of_unicode_bytes(text->bytes);
    if (auto* html = find_format(formats, 0, kHtmlFormat))
        offer->data[kHtml] = win32::fragment_of_html_format(html->bytes);
    if (auto* png = find_format(formats, 0, kPngFormat)) {
        offer->data[kImage] = png->bytes;
    } else if (auto* dib = find_format(formats, win32::CF_DIB)) {
        if (auto image = win32::rgba_from_dib(dib->bytes)) offer->data[kImage] = png_of(*image);
    }
    if (auto* drop = find_format(formats, win32::CF_HDROP))
        if (auto list = uri_list_of(drop->bytes); !list.empty()) offer->data[kUris] = std::move(list);
    return offer;
}

void offer_get(GtkClipboard*, GtkSelectionData* selection, guint kind, gpointer owner) {
    const auto& data = static_cast<Offer*>(owner)->data[kind];
    if (!data || data->size() > static_cast<std::size_t>(G_MAXINT)) return;
    if (kind == kText) {
        gtk_selection_data_set_text(selection, data->data(), static_cast<gint>(data->size()));
    } else {
        gtk_selection_data_set(selection, gtk_selection_data_get_target(selection), 8,
                               reinterpret_cast<const guchar*>(data->data()), static_cast<gint>(data->size()));
    }
}

void offer_clear(GtkClipboard*, gpointer owner) {
    auto* offer = static_cast<Offer*>(owner);
    if (offer->shared->current == offer) offer->shared->current = nullptr;
    delete offer;
}

std::vector<GtkTargetEntry> targets_of(const Offer& offer) {
    std::vector<GtkTargetEntry> targets;
    auto add = [&](const char* name, Kind kind) { targets.push_back({const_cast<gchar*>(name), 0, kind}); };
    if (offer.data[kText])
        for (std::size_t i = 0; i < kOfferedTextTargets; ++i) add(kTextTargets[i], kText);
    if (offer.data[kHtml]) add("text/html", kHtml);
    if (offer.data[kImage]) add("image/png", kImage);
    if (offer.data[kUris]) add("text/uri-list", kUris);
    return targets;
}

// Loop thread. Answers the count of foreign changes as of this process's last ownership.
std::uint64_t put_offer(const std::shared_ptr<Shared>& shared, Offer content, win32::DWORD sequence) {
    // Two threads may close the clipboard one after the other and reach the loop the other way round.
    if (shared->published && static_cast<std::int32_t>(sequence - *shared->published) < 0) return shared->owned_at;
    auto* offer = new Offer(std::move(content));
    offer->shared = shared;
    auto targets = targets_of(*offer);
    GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
    if (!gtk_clipboard_set_with_data(clipboard, targets.data(), static_cast<guint>(targets.size()), offer_get,
                                     offer_clear, offer)) {
        delete offer;  // GTK keeps no callbacks when it fails
        return shared->owned_at;
    }
    shared->current = offer;
    shared->published = sequence;
    shared->owned_at = shared->foreign_changes.load();
    return shared->owned_at;
}

void on_owner_change(GtkClipboard* clipboard, GdkEvent*, gpointer data) {
    auto& shared = **static_cast<std::shared_ptr<Shared>*>(data);
    // This process's own publish reports here too; it counts only when someone else owns it now
    // (the owner is asked, in case the server's notice comes before GTK saw the loss).
    if (shared.current &&
        gdk_selection_owner_get_for_display(gtk_clipboard_get_display(clipboard), GDK_SELECTION_CLIPBOARD))
        return;
    shared.foreign_changes.fetch_add(1);
}

std::set<std::string> pixbuf_mime_types() {
    std::set<std::string> types;
    GSList* formats = gdk_pixbuf_get_formats();
    for (GSList* item = formats; item; item = item->next) {
        gchar** mime_types = gdk_pixbuf_format_get_mime_types(static_cast<GdkPixbufFormat*>(item->data));
        for (gchar** type = mime_types; type && *type; ++type) types.insert(*type);
        g_strfreev(mime_types);
    }
    g_slist_free(formats);
    return types;
}

// The target to ask for each kind, from what the owner offers.
std::array<std::string, kKinds> choose_targets(const std::vector<std::string>& offered) {
    std::array<std::string, kKinds> chosen;
    auto has = [&](std::string_view name) { return std::find(offered.begin(), offered.end(), name) != offered.end(); };
    for (const char* target : kTextTargets)
        if (chosen[kText].empty() && has(target)) chosen[kText] = target;
    for (const auto& target : offered)
        if (chosen[kHtml].empty() && (target == "text/html" || target.starts_with("text/html;")))
            chosen[kHtml] = target;
    if (has("image/png")) {
        chosen[kImage] = "image/png";
    } else {
        auto readable = pixbuf_mime_types();
        for (const auto& target : offered)
            if (chosen[kImage].empty() && readable.contains(target) &&
                std::find(std::begin(kRasterTypes), std::end(kRasterTypes), target) != std::end(kRasterTypes))
                chosen[kImage] = target;
    }
    if (has("text/uri-list")) chosen[kUris] = "text/uri-list";
    return chosen;
}

// UTF-8 text from a text target's answer: STRING is Latin-1; anything else is taken as UTF-8.
std::string text_of(const SelectionAnswer& answer) {
    if (answer.type == "STRING") {
        std::string out;
        for (char c : answer.bytes) utf8::append(out, static_cast<unsigned char>(c));
        return out;
    }
    if (utf8::is_valid(answer.bytes)) return answer.bytes;
    return utf8::encode(utf8::decode_lossy(answer.bytes));
}

std::vector<std::string> lines_of(std::string_view text) {
    std::vector<std::string> lines;
    while (!text.empty()) {
        auto end = std::min(text.find('\n'), text.size());
        if (end) lines.emplace_back(text.substr(0, end));
        text.remove_prefix(std::min(end + 1, text.size()));
    }
    return lines;
}

std::vector<SystemFormat> formats_of(std::optional<std::string> (&received)[kKinds], const std::string& image_type) {
    std::vector<SystemFormat> formats;
    if (received[kText]) formats.push_back({win32::CF_UNICODETEXT, "", win32::unicode_text_bytes(*received[kText])});
    if (received[kHtml]) formats.push_back({0, std::string(kHtmlFormat), win32::html_format_of(*received[kHtml])});
    if (received[kUris])
        if (auto paths = paths_of_uri_list(*received[kUris]); !paths.empty())
            formats.push_back({win32::CF_HDROP, "", win32::dropfiles_of(paths)});
    if (received[kImage]) {
        if (auto image = decode_image(image_type, *received[kImage])) {
            auto png = image_type == "image/png" ? std::move(received[kImage]) : png_of(*image);
            if (png) formats.push_back({0, std::string(kPngFormat), std::move(*png)});
            formats.push_back({win32::CF_DIB, "", win32::dib_from_rgba(*image)});
        }
    }
    return formats;
}

class GtkClipboardBridge final : public win32::emulation::SystemClipboardHost {
public:
    explicit GtkClipboardBridge(Loop& loop) : loop_(loop) {
        g_signal_connect_data(
            gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), "owner-change", G_CALLBACK(on_owner_change),
            new std::shared_ptr<Shared>(shared_),
            [](gpointer data, GClosure*) { delete static_cast<std::shared_ptr<Shared>*>(data); }, GConnectFlags(0));
    }

    std::uint64_t foreign_changes() override { return shared_->foreign_changes.load(); }

    platform::Result<std::vector<SystemFormat>> fetch() override {
        // The loop can turn into another read while this one waits on it; that one would take
        // this one's answers, so it fails instead (and its import stays pending).
        static thread_local bool fetching = false;
        if (fetching) return platform::fail(kOwnerStalled);
        fetching = true;
        struct Done {
            ~Done() { fetching = false; }
        } done;
        std::function<void()> idle;
        if (loop_.on_loop_thread())
            idle = [] {
                for (int i = 0; i < 16 && g_main_context_iteration(nullptr, FALSE); ++i) {
                }
            };
        using Outcome = SelectionAnswer::Outcome;
        auto targets = reader_.read("TARGETS", kMaxTargetsBytes, kProgressLimit, idle);
        if (targets.outcome == Outcome::stalled) return platform::fail(kOwnerStalled);
        if (targets.outcome != Outcome::ok) return std::vector<SystemFormat>{};
        auto chosen = choose_targets(lines_of(targets.bytes));
        std::optional<std::string> received[kKinds];
        for (guint kind = 0; kind < kKinds; ++kind) {
            if (chosen[kind].empty()) continue;
            auto answer = reader_.read(chosen[kind], kMaxImportBytes, kProgressLimit, idle);
            if (answer.outcome == Outcome::stalled) return platform::fail(kOwnerStalled);
            if (answer.outcome != Outcome::ok) continue;  // refused or over the limit: absent
            received[kind] = kind == kText ? text_of(answer) : std::move(answer.bytes);
        }
        return formats_of(received, chosen[kImage]);
    }

    std::uint64_t publish(std::vector<SystemFormat> formats, win32::DWORD sequence) override {
        auto content = std::shared_ptr<Offer>(offer_of(formats));  // encoded before the loop is asked
        auto shared = shared_;
        auto put = [shared, content, sequence] { return put_offer(shared, std::move(*content), sequence); };
        // A loop that does not get to it in time leaves the store's count as it was.
        return loop_.call<std::uint64_t>(std::move(put), 0);
    }

private:
    Loop& loop_;
    std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
    SelectionReader reader_{gdk_display_get_default() ? gdk_display_get_name(gdk_display_get_default()) : nullptr};
};

} // namespace

std::shared_ptr<win32::emulation::SystemClipboardHost> create_clipboard_bridge(Loop& loop) {
    return std::make_shared<GtkClipboardBridge>(loop);
}

} // namespace platform::linux_desktop
