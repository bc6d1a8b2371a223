// The Win32 clipboard emulation joined to the desktop's CLIPBOARD selection: what this process
// puts on the emulated clipboard is offered to other programs in their formats, and what they
// copy replaces the emulation's contents the next time it is read.
//
// GTK is called on the loop thread only. The clipboard commands come from pool threads, which
// hand the GTK part to the loop and wait for it, bounded; on the loop thread itself the wait
// spins the main loop instead, since the answers arrive through it.
#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <set>

#include <platform/utf8.hpp>
#include <platform/win32_clipboard_formats.hpp>
#include <platform/win32_clipboard_service.hpp>

#include "desktop_impl.hpp"
#include "pixbuf.hpp"

namespace platform::linux_desktop {

namespace {

using win32::emulation::SystemFormat;
using Clock = std::chrono::steady_clock;

// Another program answers a selection request when it likes, or never: each stage of a fetch
// (the list of targets, then their contents) waits this long, then takes what it has.
constexpr auto kAnswerLimit = std::chrono::seconds(2);
// An imported format stays in the store and is copied again by every read, which hands it to
// the page in Base64: bounding what another program can make the shell keep stops one huge
// copy from taking its memory (GTK holds a larger answer only until it is dropped here).
// 64 MiB holds any real text, page fragment or screenshot PNG.
constexpr std::size_t kMaxImportBytes = std::size_t(64) << 20;
// A decoded image becomes a CF_DIB of its pixels: 128 MiB is an 8K screenshot's.
constexpr std::uint64_t kMaxImportPixelBytes = std::uint64_t(128) << 20;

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

// The pixels of an image in any format gdk-pixbuf reads; none when it does not decode or its
// pixels would pass the bound (checked from the header, before they are decoded).
std::optional<RgbaImage> decode_image(const std::string& mime_type, std::string_view bytes) {
    GError* error = nullptr;
    GRef<GdkPixbufLoader> loader(gdk_pixbuf_loader_new_with_mime_type(mime_type.c_str(), &error));
    if (!loader) {
        g_clear_error(&error);
        return std::nullopt;
    }
    bool too_large = false;
    g_signal_connect(loader.get(), "size-prepared", G_CALLBACK(+[](GdkPixbufLoader*, gint width, gint height, gpointer flag) {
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
        std::string path = utf8::from_utf16(units);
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
    if (auto* text = find_format(formats, win32::CF_UNICODETEXT)) offer->data[kText] = win32::text_of_unicode_bytes(text->bytes);
    if (auto* html = find_format(formats, 0, kHtmlFormat)) offer->data[kHtml] = win32::fragment_of_html_format(html->bytes);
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
    if (!gtk_clipboard_set_with_data(clipboard, targets.data(), static_cast<guint>(targets.size()), offer_get, offer_clear, offer)) {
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
    if (shared.current && gdk_selection_owner_get_for_display(gtk_clipboard_get_display(clipboard), GDK_SELECTION_CLIPBOARD))
        return;
    shared.foreign_changes.fetch_add(1);
}

// One fetch of the system clipboard: started on the loop thread and answered there by GTK's
// callbacks, which may come after the waiter has given up on them.
struct Fetch {
    std::mutex mutex;
    std::condition_variable answered;
    Clock::time_point deadline;  // moves on once the targets are known
    bool done = false;
    bool abandoned = false;
    std::string image_type;
    std::optional<std::string> received[kKinds];
    int outstanding = 0;  // loop thread only
};

struct ContentRequest {
    std::shared_ptr<Fetch> fetch;
    Kind kind;
};

void finish(Fetch& fetch) {
    std::lock_guard lock(fetch.mutex);
    fetch.done = true;
    fetch.answered.notify_all();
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
        if (chosen[kHtml].empty() && (target == "text/html" || target.starts_with("text/html;"))) chosen[kHtml] = target;
    if (has("image/png")) {
        chosen[kImage] = "image/png";
    } else {
        auto readable = pixbuf_mime_types();
        for (const auto& target : offered)
            if (chosen[kImage].empty() && target.starts_with("image/") && readable.contains(target)) chosen[kImage] = target;
    }
    if (has("text/uri-list")) chosen[kUris] = "text/uri-list";
    return chosen;
}

void on_contents(GtkClipboard*, GtkSelectionData* selection, gpointer data) {
    std::unique_ptr<ContentRequest> request(static_cast<ContentRequest*>(data));
    std::optional<std::string> value;
    gint length = gtk_selection_data_get_length(selection);
    if (length > 0 && static_cast<std::size_t>(length) <= kMaxImportBytes) {
        const auto* bytes = reinterpret_cast<const char*>(gtk_selection_data_get_data(selection));
        if (request->kind != kText) {
            value = std::string(bytes, static_cast<std::size_t>(length));
        } else if (guchar* text = gtk_selection_data_get_text(selection)) {  // converts STRING from Latin-1
            value = reinterpret_cast<const char*>(text);
            g_free(text);
        } else {
            value = utf8::encode(utf8::decode_lossy(std::string_view(bytes, static_cast<std::size_t>(length))));
        }
    }
    auto& fetch = *request->fetch;
    {
        std::lock_guard lock(fetch.mutex);
        if (!fetch.abandoned && value) fetch.received[request->kind] = std::move(value);
    }
    if (--fetch.outstanding == 0) finish(fetch);
}

void on_targets(GtkClipboard* clipboard, GdkAtom* atoms, gint count, gpointer data) {
    std::unique_ptr<std::shared_ptr<Fetch>> holder(static_cast<std::shared_ptr<Fetch>*>(data));
    auto& fetch = **holder;
    std::vector<std::string> offered;
    for (gint i = 0; atoms && i < count; ++i) {
        gchar* name = gdk_atom_name(atoms[i]);
        if (name) offered.emplace_back(name);
        g_free(name);
    }
    auto chosen = choose_targets(offered);
    {
        std::lock_guard lock(fetch.mutex);
        if (fetch.abandoned) return;
        fetch.deadline = Clock::now() + kAnswerLimit;
        fetch.image_type = chosen[kImage];
    }
    for (guint kind = 0; kind < kKinds; ++kind) {
        if (chosen[kind].empty()) continue;
        ++fetch.outstanding;
        gtk_clipboard_request_contents(clipboard, gdk_atom_intern(chosen[kind].c_str(), FALSE), on_contents,
                                       new ContentRequest{*holder, static_cast<Kind>(kind)});
    }
    if (fetch.outstanding == 0) finish(fetch);
}

void start_fetch(const std::shared_ptr<Fetch>& fetch) {
    gtk_clipboard_request_targets(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), on_targets, new std::shared_ptr<Fetch>(fetch));
}

// On the loop thread the answers come through the main loop, so it runs until they are in.
void spin_until_answered(Fetch& fetch) {
    for (;;) {
        Clock::time_point deadline;
        {
            std::lock_guard lock(fetch.mutex);
            if (fetch.done) return;
            deadline = fetch.deadline;
        }
        auto now = Clock::now();
        if (now >= deadline) return;
        auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count() + 1;
        GSource* wake = g_timeout_source_new(static_cast<guint>(wait));
        g_source_set_callback(wake, [](gpointer) -> gboolean { return G_SOURCE_REMOVE; }, nullptr, nullptr);
        g_source_attach(wake, nullptr);
        g_main_context_iteration(nullptr, TRUE);
        g_source_destroy(wake);
        g_source_unref(wake);
    }
}

void wait_until_answered(Fetch& fetch) {
    std::unique_lock lock(fetch.mutex);
    while (!fetch.done && Clock::now() < fetch.deadline) fetch.answered.wait_until(lock, fetch.deadline);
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
        g_signal_connect_data(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), "owner-change", G_CALLBACK(on_owner_change),
                              new std::shared_ptr<Shared>(shared_),
                              [](gpointer data, GClosure*) { delete static_cast<std::shared_ptr<Shared>*>(data); },
                              GConnectFlags(0));
    }

    std::uint64_t foreign_changes() override { return shared_->foreign_changes.load(); }

    std::vector<SystemFormat> fetch() override {
        auto fetch = std::make_shared<Fetch>();
        fetch->deadline = Clock::now() + kAnswerLimit;
        if (loop_.on_loop_thread()) {
            start_fetch(fetch);
            spin_until_answered(*fetch);
        } else {
            loop_.post([fetch] { start_fetch(fetch); });
            wait_until_answered(*fetch);
        }
        std::optional<std::string> received[kKinds];
        std::string image_type;
        {
            std::lock_guard lock(fetch->mutex);
            fetch->abandoned = true;  // answers after this are dropped
            for (guint kind = 0; kind < kKinds; ++kind) received[kind] = std::move(fetch->received[kind]);
            image_type = fetch->image_type;
        }
        return formats_of(received, image_type);  // the decoding stays off the loop where it can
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
};

} // namespace

std::shared_ptr<win32::emulation::SystemClipboardHost> create_clipboard_bridge(Loop& loop) {
    return std::make_shared<GtkClipboardBridge>(loop);
}

} // namespace platform::linux_desktop
