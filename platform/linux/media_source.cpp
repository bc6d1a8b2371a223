// The module the engine loads into each web process (libnalvo-media.so in web-extensions/ beside
// the program). The engine hands a media element's address to its media player, GStreamer, which
// has no source for the app's own scheme; this module gives it one: a seekable source of known
// size that reads each range it is asked for from the shell's media server (media_server.hpp).
//
// It is built without the sanitizers and without the platform library: it runs inside the
// engine's own process.
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>

#include <fcntl.h>
#include <gst/base/gstbasesrc.h>
#include <gst/gst.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <webkit2/webkit-web-extension.h>

#include "media_wire.hpp"

namespace wire = platform::linux_desktop::media;

namespace {

// Where the shell's media server listens and the secret it asks for; set once when the engine
// initializes the module, before any page of the process exists.
std::string server_path;
std::string server_secret;

// A read the server does not answer within this is a failure, not a hang.
constexpr int kAnswerTimeoutMs = 15000;
// Demuxers pull one sample at a time, a few hundred bytes of sound or some kilobytes of picture
// (about a thousand reads in seven seconds of a 4 Mbit/s video), the sound's a little ahead of the
// picture's in the file: the source asks the server for aligned windows of this size and keeps the
// last two, one for each stream's reads.
constexpr std::size_t kWindow = 256 * 1024;
// How long a read waits at most for the element pulling it to be set up (below).
constexpr int kSetUpWaitMs = 2000;

GST_DEBUG_CATEGORY_STATIC(nalvo_media_debug);
#define GST_CAT_DEFAULT nalvo_media_debug

} // namespace

extern "C" {

struct NalvoMediaSource {
    GstBaseSrc parent;
    gchar* uri;
    int fd;       // the connection with an asset open on it; -1 without one
    int wake[2];  // written by unlock() so that a read in progress gives up at once
    guint64 size;
    gboolean waits_for_set_up;  // cleared once a wait has run out
    struct Window {
        guint8* bytes;  // kWindow of them
        guint64 offset;
        gsize size;     // 0: none held
    } windows[2];       // the one read last first
};

struct NalvoMediaSourceClass {
    GstBaseSrcClass parent_class;
};

static void nalvo_media_source_uri_handler_init(gpointer iface, gpointer data);

G_DEFINE_TYPE_WITH_CODE(NalvoMediaSource, nalvo_media_source, GST_TYPE_BASE_SRC,
                        G_IMPLEMENT_INTERFACE(GST_TYPE_URI_HANDLER, nalvo_media_source_uri_handler_init))

} // extern "C"

namespace {

enum class Io { ok, interrupted, failed };

Io wait_for(NalvoMediaSource* self, short events) {
    for (;;) {
        pollfd fds[2] = {{self->fd, events, 0}, {self->wake[0], POLLIN, 0}};
        int ready = ::poll(fds, 2, kAnswerTimeoutMs);
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) return Io::failed;
        if (fds[1].revents) return Io::interrupted;
        return Io::ok;
    }
}

Io send_all(NalvoMediaSource* self, const std::string& bytes) {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        auto n = ::send(self->fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno == EAGAIN) {
            if (auto waited = wait_for(self, POLLOUT); waited != Io::ok) return waited;
            continue;
        }
        if (n <= 0) return Io::failed;
        sent += static_cast<std::size_t>(n);
    }
    return Io::ok;
}

Io receive_all(NalvoMediaSource* self, guint8* out, std::size_t size) {
    std::size_t got = 0;
    while (got < size) {
        if (auto waited = wait_for(self, POLLIN); waited != Io::ok) return waited;
        auto n = ::recv(self->fd, out + got, size - got, MSG_DONTWAIT);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n <= 0) return Io::failed;
        got += static_cast<std::size_t>(n);
    }
    return Io::ok;
}

void disconnect(NalvoMediaSource* self) {
    if (self->fd >= 0) ::close(self->fd);
    self->fd = -1;
    for (auto& window : self->windows) window.size = 0;
}

// Connects, presents the secret and opens the element's address.
Io open_asset(NalvoMediaSource* self, wire::Status& status) {
    disconnect(self);
    status = wire::Status::unreadable;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (server_path.empty() || server_path.size() >= sizeof address.sun_path || !self->uri) return Io::failed;
    std::memcpy(address.sun_path, server_path.c_str(), server_path.size());
    self->fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (self->fd < 0) return Io::failed;
    // A server with every place taken leaves the connection waiting: at most this long, since the
    // engine may start a source on its main thread.
    timeval limit{kAnswerTimeoutMs / 1000, 0};
    if (::setsockopt(self->fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit) != 0) {
        disconnect(self);
        return Io::failed;
    }
    if (::connect(self->fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        disconnect(self);
        return Io::failed;
    }
    auto sent = send_all(self, server_secret + wire::encode_open(self->uri));
    if (sent != Io::ok) return sent;
    guint8 answer[9];
    if (auto got = receive_all(self, answer, sizeof answer); got != Io::ok) return got;
    std::string_view bytes(reinterpret_cast<const char*>(answer), sizeof answer);
    status = static_cast<wire::Status>(answer[0]);
    if (status != wire::Status::ok) return Io::ok;
    self->size = wire::get_le(bytes, 1, 8);
    return Io::ok;
}

// Bytes from `offset` into `out`, as many as the asset holds up to `size`.
Io read_range(NalvoMediaSource* self, guint64 offset, guint8* out, std::size_t size, std::size_t& done) {
    done = 0;
    while (done < size) {
        auto count = static_cast<std::uint32_t>(std::min<std::size_t>(size - done, wire::kMaxRead));
        if (auto sent = send_all(self, wire::encode_read(offset + done, count)); sent != Io::ok) return sent;
        guint8 head[5];
        if (auto got = receive_all(self, head, sizeof head); got != Io::ok) return got;
        std::string_view bytes(reinterpret_cast<const char*>(head), sizeof head);
        auto n = static_cast<std::size_t>(wire::get_le(bytes, 1, 4));
        if (static_cast<wire::Status>(head[0]) != wire::Status::ok || n > count) return Io::failed;
        if (auto got = receive_all(self, out + done, n); got != Io::ok) return got;
        GST_LOG_OBJECT(self, "read %zu bytes at %" G_GUINT64_FORMAT, n, offset + done);
        done += n;
        if (n < count) break;  // the end of the asset
    }
    return Io::ok;
}

gboolean source_start(GstBaseSrc* base) {
    auto* self = reinterpret_cast<NalvoMediaSource*>(base);
    wire::Status status;
    auto opened = open_asset(self, status);
    if (opened == Io::ok && status == wire::Status::ok) return TRUE;
    disconnect(self);
    if (opened == Io::ok && status == wire::Status::not_found)
        GST_ELEMENT_ERROR(self, RESOURCE, NOT_FOUND, ("No such media file in the app: %s", self->uri), (nullptr));
    else
        GST_ELEMENT_ERROR(self, RESOURCE, OPEN_READ, ("Could not open the app's media file %s", self->uri),
                          ("the shell's media server did not answer"));
    return FALSE;
}

gboolean source_stop(GstBaseSrc* base) {
    disconnect(reinterpret_cast<NalvoMediaSource*>(base));
    return TRUE;
}

gboolean source_get_size(GstBaseSrc* base, guint64* size) {
    *size = reinterpret_cast<NalvoMediaSource*>(base)->size;
    return TRUE;
}

gboolean source_is_seekable(GstBaseSrc*) { return TRUE; }

gboolean source_unlock(GstBaseSrc* base) {
    auto* self = reinterpret_cast<NalvoMediaSource*>(base);
    char byte = 1;
    (void)!::write(self->wake[1], &byte, 1);
    return TRUE;
}

gboolean source_unlock_stop(GstBaseSrc* base) {
    auto* self = reinterpret_cast<NalvoMediaSource*>(base);
    char bytes[64];
    while (::read(self->wake[0], bytes, sizeof bytes) > 0) {
    }
    return TRUE;
}

// Whether an element that the source's bytes flow into is still locked: decodebin (and parsebin)
// keep the demuxer they plug locked until they have set it up, and until then they drop, without
// a word, every error it posts. A demuxer that pulls a damaged header from memory can fail in that
// moment, and the page would get an empty video instead of its error.
bool downstream_is_being_set_up(NalvoMediaSource* self) {
    GstPad* pad = gst_pad_get_peer(GST_BASE_SRC_PAD(self));
    bool locked = false;
    // Through bins' ghost pads, and on through elements with one source pad, up to the demuxer.
    for (int hops = 0; pad && hops < 8 && !locked; ++hops) {
        if (GST_IS_GHOST_PAD(pad)) {
            GstPad* target = gst_ghost_pad_get_target(GST_GHOST_PAD(pad));
            gst_object_unref(pad);
            pad = target;
            continue;
        }
        GstElement* element = gst_pad_get_parent_element(pad);
        gst_object_unref(pad);
        pad = nullptr;
        if (!element) break;
        locked = gst_element_is_locked_state(element);
        GstPad* out = nullptr;
        GST_OBJECT_LOCK(element);
        if (element->numsrcpads == 1) out = GST_PAD(gst_object_ref(element->srcpads->data));
        GST_OBJECT_UNLOCK(element);
        gst_object_unref(element);
        if (out) {
            pad = gst_pad_get_peer(out);
            gst_object_unref(out);
        }
    }
    if (pad) gst_object_unref(pad);
    return locked;
}

// Holds a read back until no element it flows into is being set up, so that an error the data
// causes reaches the player. The bins give no signal when they are done, so this looks every
// millisecond; it gives up for good after kSetUpWaitMs, in case a bin keeps an element locked for
// reasons of its own.
Io wait_for_set_up(NalvoMediaSource* self) {
    for (int waited = 0; self->waits_for_set_up && downstream_is_being_set_up(self); ++waited) {
        if (waited == kSetUpWaitMs) {
            GST_WARNING_OBJECT(self, "an element downstream stayed locked for %d ms; reading on", kSetUpWaitMs);
            self->waits_for_set_up = FALSE;
            break;
        }
        pollfd wake{self->wake[0], POLLIN, 0};
        if (::poll(&wake, 1, 1) > 0) return Io::interrupted;
    }
    return Io::ok;
}

GstFlowReturn source_fill(GstBaseSrc* base, guint64 offset, guint length, GstBuffer* buffer) {
    auto* self = reinterpret_cast<NalvoMediaSource*>(base);
    if (offset >= self->size) return GST_FLOW_EOS;
    if (wait_for_set_up(self) == Io::interrupted) return GST_FLOW_FLUSHING;
    // A read that unlock() cut short left its answer on the connection: a new one starts clean.
    if (self->fd < 0) {
        wire::Status status;
        auto opened = open_asset(self, status);
        if (opened == Io::interrupted) return GST_FLOW_FLUSHING;
        if (opened != Io::ok || status != wire::Status::ok) {
            disconnect(self);
            GST_ELEMENT_ERROR(self, RESOURCE, READ, ("Could not read the app's media file %s", self->uri), (nullptr));
            return GST_FLOW_ERROR;
        }
    }
    GstMapInfo map;
    if (!gst_buffer_map(buffer, &map, GST_MAP_WRITE)) return GST_FLOW_ERROR;
    auto want = std::min<std::size_t>(length, map.size);
    auto read = Io::ok;
    std::size_t done = 0;
    while (read == Io::ok && done < want && offset + done < self->size) {
        auto at = offset + done;
        auto base = at - at % kWindow;
        auto* window = &self->windows[0];
        if (window->size == 0 || window->offset != base) {
            std::swap(self->windows[0], self->windows[1]);
            if (window->size == 0 || window->offset != base) {
                window->offset = base;
                read =
                    read_range(self, base, window->bytes, std::min<guint64>(kWindow, self->size - base), window->size);
                if (read != Io::ok || window->size == 0) break;
            }
        }
        auto count = std::min<std::size_t>(want - done, window->offset + window->size - at);
        std::memcpy(map.data + done, window->bytes + (at - window->offset), count);
        done += count;
        if (window->size < kWindow && at + count >= window->offset + window->size) break;  // the asset's end
    }
    gst_buffer_unmap(buffer, &map);
    if (read != Io::ok) {
        disconnect(self);
        if (read == Io::interrupted) return GST_FLOW_FLUSHING;
        GST_ELEMENT_ERROR(self, RESOURCE, READ, ("Could not read the app's media file %s", self->uri), (nullptr));
        return GST_FLOW_ERROR;
    }
    if (done == 0) return GST_FLOW_EOS;
    gst_buffer_set_size(buffer, static_cast<gssize>(done));
    GST_BUFFER_OFFSET(buffer) = offset;
    GST_BUFFER_OFFSET_END(buffer) = offset + done;
    return GST_FLOW_OK;
}

// The whole asset is at hand, as a local file is: the element reports all of it buffered, so the
// page's `buffered` reaches past the play position whichever demuxer asks.
gboolean source_query(GstBaseSrc* base, GstQuery* query) {
    auto* self = reinterpret_cast<NalvoMediaSource*>(base);
    if (GST_QUERY_TYPE(query) == GST_QUERY_BUFFERING && self->size > 0) {
        GstFormat format;
        gst_query_parse_buffering_range(query, &format, nullptr, nullptr, nullptr);
        gint64 stop = format == GST_FORMAT_PERCENT ? GST_FORMAT_PERCENT_MAX
                      : format == GST_FORMAT_BYTES ? static_cast<gint64>(self->size)
                                                   : -1;
        if (stop >= 0) {
            gst_query_set_buffering_percent(query, FALSE, 100);
            gst_query_set_buffering_range(query, format, 0, stop, 0);
            gst_query_add_buffering_range(query, 0, stop);
            return TRUE;
        }
    }
    return GST_BASE_SRC_CLASS(nalvo_media_source_parent_class)->query(base, query);
}

void source_finalize(GObject* object) {
    auto* self = reinterpret_cast<NalvoMediaSource*>(object);
    disconnect(self);
    for (int fd : self->wake)
        if (fd >= 0) ::close(fd);
    g_free(self->uri);
    for (auto& window : self->windows) g_free(window.bytes);
    G_OBJECT_CLASS(nalvo_media_source_parent_class)->finalize(object);
}

GstURIType uri_type(GType) { return GST_URI_SRC; }

const gchar* const* uri_protocols(GType) {
    static const gchar* const protocols[] = {"nalvo", nullptr};
    return protocols;
}

gchar* uri_get(GstURIHandler* handler) { return g_strdup(reinterpret_cast<NalvoMediaSource*>(handler)->uri); }

gboolean uri_set(GstURIHandler* handler, const gchar* uri, GError** error) {
    auto* self = reinterpret_cast<NalvoMediaSource*>(handler);
    if (GST_STATE(self) > GST_STATE_READY) {
        g_set_error(error, GST_URI_ERROR, GST_URI_ERROR_BAD_STATE, "the address cannot change while media plays");
        return FALSE;
    }
    g_free(self->uri);
    self->uri = g_strdup(uri);
    return TRUE;
}

// Registers the source once GStreamer is set up. The engine sets GStreamer up only when a page
// first uses media, and the source must be registered before its player looks up a source for an
// address, yet setting GStreamer up in every web process at start would cost each window's start
// tens of milliseconds. GLib calls this whenever any class gets an interface: the engine's own
// elements and its player's pipeline get theirs after GStreamer is set up and before that lookup.
std::atomic<bool> registration_started{false};

void register_when_ready(gpointer, gpointer) {
    if (registration_started.load(std::memory_order_acquire) || !gst_is_initialized()) return;
    // Registering initializes this source's class, which calls back here.
    if (registration_started.exchange(true)) return;
    GST_DEBUG_CATEGORY_INIT(nalvo_media_debug, "nalvomedia", 0, "The app's media from the shell");
    if (!gst_element_register(nullptr, "nalvomediasrc", GST_RANK_PRIMARY, nalvo_media_source_get_type()))
        g_warning("[nalvo3-desktop] the app's media source could not be registered");
}

} // namespace

extern "C" {

static void nalvo_media_source_class_init(NalvoMediaSourceClass* klass) {
    auto* object_class = G_OBJECT_CLASS(klass);
    auto* element_class = GST_ELEMENT_CLASS(klass);
    auto* source_class = GST_BASE_SRC_CLASS(klass);
    object_class->finalize = source_finalize;
    static GstStaticPadTemplate src_template =
        GST_STATIC_PAD_TEMPLATE("src", GST_PAD_SRC, GST_PAD_ALWAYS, GST_STATIC_CAPS_ANY);
    gst_element_class_add_static_pad_template(element_class, &src_template);
    gst_element_class_set_static_metadata(element_class, "Nalvo media source", "Source/File",
                                          "Reads the app's videos and sounds from the shell", "Nalvo");
    source_class->start = source_start;
    source_class->stop = source_stop;
    source_class->get_size = source_get_size;
    source_class->is_seekable = source_is_seekable;
    source_class->unlock = source_unlock;
    source_class->unlock_stop = source_unlock_stop;
    source_class->fill = source_fill;
    source_class->query = source_query;
}

static void nalvo_media_source_init(NalvoMediaSource* self) {
    self->uri = nullptr;
    self->fd = -1;
    self->size = 0;
    self->waits_for_set_up = TRUE;
    for (auto& window : self->windows) window = {static_cast<guint8*>(g_malloc(kWindow)), 0, 0};
    if (::pipe2(self->wake, O_CLOEXEC | O_NONBLOCK) != 0) self->wake[0] = self->wake[1] = -1;
    // Fewer, larger reads than the default 4 KiB when a demuxer pulls in push mode.
    gst_base_src_set_blocksize(GST_BASE_SRC(self), 64 * 1024);
}

static void nalvo_media_source_uri_handler_init(gpointer iface, gpointer) {
    auto* handler = static_cast<GstURIHandlerInterface*>(iface);
    handler->get_type = uri_type;
    handler->get_protocols = uri_protocols;
    handler->get_uri = uri_get;
    handler->set_uri = uri_set;
}

// The shell passes "(ss)": its media server's socket and the secret.
G_MODULE_EXPORT void webkit_web_extension_initialize_with_user_data(WebKitWebExtension*, GVariant* data) {
    if (!data || !g_variant_is_of_type(data, G_VARIANT_TYPE("(ss)"))) return;
    const gchar* path = nullptr;
    const gchar* secret = nullptr;
    g_variant_get(data, "(&s&s)", &path, &secret);
    server_path = path;
    server_secret = secret;
    g_type_add_interface_check(nullptr, register_when_ready);
}

} // extern "C"
