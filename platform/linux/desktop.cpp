/*
 * Backs the desktop on Linux: GTK and the web engine are set up here, windows are made and looked
 * up on the loop thread, and the app's scheme answers both asset reads and IPC commands. An asset
 * request is answered at once with a stream from AssetStreams, which decodes the bytes later as
 * the engine reads them. A command is checked, then its body is read: the first part
 * synchronously, the rest in asynchronous chunks. Each command waits in its window's queue in
 * `inbound_` until it and every command before it are ready; large JSON bodies are parsed on the
 * BodyParser thread meanwhile. A dispatched command's request waits in `pending_` under a fresh id
 * until its Responder answers through finish_command on the loop.
 */
#include <algorithm>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "x11.hpp"
#include <libsoup/soup.h>

#include <platform/descriptors.hpp>

#include "asset_stream.hpp"
#include "desktop_impl.hpp"
#include "media_server.hpp"
#include "pixbuf.hpp"
#include "protocol.hpp"

namespace platform::linux_desktop {

// A command body, read only up to the transport's limit: the first part on the loop thread,
// the rest of a large body in chunks from the loop's own polling, so that no read holds the
// loop for long.
struct BodyRead {
    // The body read so far; while a read is in flight it is sized past the held bytes to give that
    // read room, and took trims it back to what actually arrived.
    Bytes bytes;
    int status = 200;  // 400 when the stream failed, 413 when the body is over the limit
    std::string text;
    GRef<GInputStream> stream;  // set while more of the body may follow
    std::size_t declared = 0;   // the request's Content-Length, 0 when it gave none
};

namespace {

// An empty path when the link cannot be read; relaunch refuses to restart on it, and serve_media
// then looks for web-extensions/ in a relative folder that normally is not there.
std::filesystem::path own_executable() {
    std::error_code error;
    auto path = std::filesystem::read_symlink("/proc/self/exe", error);
    return error ? std::filesystem::path() : path;
}

// Tells an unset variable (none) from one set to the empty string; callers that need a value check
// for emptiness themselves.
std::optional<std::string> env(const char* name) {
    const char* value = std::getenv(name);
    if (!value) return std::nullopt;
    return std::string(value);
}

// The home folder the user database names, for a process started without HOME.
std::filesystem::path account_home() {
    // Room for the entry's strings; when it is too small the call fails (with ERANGE) and the
    // fallback "/" is used, as it is for an unknown user.
    std::vector<char> buffer(16384);
    passwd entry{};
    passwd* found = nullptr;
    // Only an absolute home is taken; a missing or relative one gives "/".
    if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found && found->pw_dir &&
        found->pw_dir[0] == '/')
        return found->pw_dir;
    return "/";
}

// A folder of this user alone: made 0700, or, when it is already there (an earlier run's, made
// by the engine), this user's own folder narrowed to 0700.
Status make_private_folder(const std::filesystem::path& path) {
    std::error_code error;
    // Errors here are ignored: a parent that could not be made makes the mkdir below fail, and
    // that failure is reported.
    std::filesystem::create_directories(path.parent_path(), error);
    // EEXIST is accepted so an earlier run's folder is reused; the checks that follow decide
    // whether it may be.
    if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return fail(path.string() + ": " + std::strerror(errno));
    // O_NOFOLLOW makes a symbolic link at the path fail instead of its target being checked, and
    // the owner check and the chmod both go through this one descriptor, so they act on the object
    // that was opened.
    int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return fail(path.string() + ": " + std::strerror(errno));
    struct stat info {};
    std::string problem;
    if (::fstat(fd, &info) != 0) problem = std::strerror(errno);
    else if (info.st_uid != ::getuid()) problem = "it belongs to another user";
    else if ((info.st_mode & 077) != 0 && ::fchmod(fd, info.st_mode & 0700) != 0) problem = std::strerror(errno);
    ::close(fd);
    if (!problem.empty()) return fail(path.string() + ": " + problem);
    return ok();
}

// The vector is moved to the heap, so its bytes are not copied; GBytes points into it and the free
// function deletes it when the last reference goes.
GBytes* bytes_of(std::vector<std::uint8_t> data) {
    auto* owned = new std::vector<std::uint8_t>(std::move(data));
    return g_bytes_new_with_free_func(
        owned->data(), owned->size(), [](gpointer p) { delete static_cast<std::vector<std::uint8_t>*>(p); }, owned);
}

using Headers = std::vector<std::pair<std::string, std::string>>;

// Finishes a scheme request with an answer whose body the engine reads from `stream`.
void respond_stream(WebKitURISchemeRequest* request, int status, std::string_view content_type, GInputStream* stream,
                    std::uint64_t size, const Headers& headers) {
    // The size given is the body's exact length, so the engine knows where the stream ends.
    GRef<WebKitURISchemeResponse> response(webkit_uri_scheme_response_new(stream, static_cast<gint64>(size)));
    webkit_uri_scheme_response_set_status(response.get(), static_cast<guint>(status), nullptr);
    webkit_uri_scheme_response_set_content_type(response.get(), std::string(content_type).c_str());
    SoupMessageHeaders* extra = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    // The page's fetch sees only these headers, not the response's own content type field.
    soup_message_headers_replace(extra, "Content-Type", std::string(content_type).c_str());
    // Appended rather than replaced, so the caller's list may repeat a name.
    for (const auto& [name, value] : headers) soup_message_headers_append(extra, name.c_str(), value.c_str());
    webkit_uri_scheme_response_set_http_headers(response.get(), extra);  // takes the headers
    webkit_uri_scheme_request_finish_with_response(request, response.get());
}

// Finishes a scheme request with a complete HTTP answer.
void respond(WebKitURISchemeRequest* request, int status, std::string_view content_type, std::vector<std::uint8_t> body,
             const Headers& headers = {}) {
    // Taken before the vector is moved away.
    auto size = body.size();
    GBytes* bytes = bytes_of(std::move(body));
    GRef<GInputStream> stream(g_memory_input_stream_new_from_bytes(bytes));
    // The stream holds its own reference to the bytes, so this one can go now.
    g_bytes_unref(bytes);
    respond_stream(request, status, content_type, stream.get(), size, headers);
}

std::vector<std::uint8_t> text_body(std::string_view text) { return {text.begin(), text.end()}; }

// None both when the request has no headers at all and when it lacks this one.
std::optional<std::string> header(WebKitURISchemeRequest* request, const char* name) {
    SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request);
    if (!headers) return std::nullopt;
    const char* value = soup_message_headers_get_one(headers, name);
    if (!value) return std::nullopt;
    return std::string(value);
}

// The most one read asks for, whether synchronous or asynchronous.
constexpr std::size_t kBodyChunk = 256 * 1024;

// Takes n more bytes (n < 0: the stream failed, 0: the end); false once the read is over.
bool took(BodyRead& read, std::size_t held, gssize n, GError* error) {
    // Trims the room next_chunk added down to what arrived; a failed read (n < 0) trims it back to
    // `held`.
    read.bytes.resize(held + static_cast<std::size_t>(std::max<gssize>(n, 0)));
    if (n < 0) {
        read.status = 400;
        read.text = std::string("could not read the request body: ") + (error ? error->message : "read failed");
    } else if (read.bytes.size() > kMaxIpcBody) {
        // One byte past the limit is enough to know; nothing more of it is read.
        read.bytes = {};
        read.status = 413;
        read.text = body_too_large_text();
    } else if (n > 0) {
        return true;
    }
    // A cleared stream is what ends read_some's loop and what tells serve_command the body is
    // complete.
    read.stream.reset();
    return false;
}

// The first read's room when no length was declared.
constexpr std::size_t kFirstChunk = 4096;

// Room for the next read: what the declared length still promises and one byte to see the end,
// else doubling from a page. A small command never clears a large buffer it does not fill.
std::size_t next_chunk(BodyRead& read) {
    // Example without a declared length: the room is 4096, then 4096 more at 4096 held, 8192 at
    // 8192, and so on, never more than 256 KiB per read. With 10000 declared, the first read gets
    // 10001. The last term keeps the total at no more than one byte past kMaxIpcBody, which is all
    // took needs to refuse the body; this relies on took having cleared any body already past the
    // limit.
    auto held = read.bytes.size();
    auto want = read.declared > held ? read.declared - held + 1 : std::max(kFirstChunk, held);
    read.bytes.resize(held + std::min({want, kBodyChunk, kMaxIpcBody + 1 - held}));
    return held;
}

// Reads on the calling thread until the end or until `stop_at` bytes are held.
void read_some(BodyRead& read, std::size_t stop_at) {
    // At most one chunk past `stop_at` is read here; a body that is longer keeps its stream for
    // the asynchronous reads.
    while (read.stream && read.bytes.size() <= stop_at) {
        auto held = next_chunk(read);
        GError* error = nullptr;
        auto n =
            g_input_stream_read(read.stream.get(), read.bytes.data() + held, read.bytes.size() - held, nullptr, &error);
        // Its answer is not needed: took clears the stream when the read is over, which ends the
        // loop.
        took(read, held, n, error);
        g_clear_error(&error);
    }
}

// The answer either carries a refusal status with its text, or the bytes read so far with the
// stream still set when more may follow.
BodyRead start_body(WebKitURISchemeRequest* request) {
    BodyRead read;
    // A declared length over the limit is refused before a byte of the body is taken.
    std::size_t expected = 0;
    if (auto length = header(request, "Content-Length")) {
        // A value with trailing characters, a sign, or one too large for size_t counts as no
        // length, e.g. "12abc" gives 0; the body is then still held to the limit as it is read.
        auto [end, error] = std::from_chars(length->data(), length->data() + length->size(), expected);
        if (error != std::errc() || end != length->data() + length->size()) expected = 0;
        if (expected > kMaxIpcBody) {
            read.status = 413;
            read.text = body_too_large_text();
            return read;
        }
    }
    // When no stream is given, the loop below reads nothing and the body is empty.
    read.stream.reset(webkit_uri_scheme_request_get_http_body(request));
    read.declared = expected;
    // Room for the declared body and the one byte that shows its end, so the reads below do not
    // reallocate.
    read.bytes.reserve(expected + 1);
    // Synchronous reading stops once more than kLargeIpcBody bytes are held; serve_command reads
    // the rest asynchronously.
    read_some(read, kLargeIpcBody);
    return read;
}

// A parse failure becomes a refusal; otherwise the value and the faults found in its members
// travel with the command.
CommandBody json_body(std::string_view text) {
    CommandBody body;
    auto document = parse_json_document(text);
    if (!document) {
        body.refusal = "invalid JSON arguments: " + document.error();
        return body;
    }
    body.payload = std::move(document->value);
    body.faults = std::move(document->member_faults);
    return body;
}

// The type without its parameters, lowercased, e.g. "Application/JSON ; charset=utf-8" gives
// "application/json"; leading spaces are not removed.
std::string media_type(std::string_view content_type) {
    auto semicolon = content_type.find(';');
    std::string type(content_type.substr(0, semicolon));
    while (!type.empty() && type.back() == ' ') type.pop_back();
    for (auto& c : type) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return type;
}

} // namespace

// ---------------- backend ----------------

// One thread that parses large command bodies in the order they came, off the loop thread.
class LinuxDesktop::BodyParser {
public:
    // The thread starts as the object is built; `thread_` is the last member, so the mutex,
    // condition and queue it uses already exist.
    BodyParser() : thread_([this] { run(); }) {}
    // The thread runs every job still queued before it exits, so a parse posted before shutdown
    // still posts its result.
    ~BodyParser() {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        wake_.notify_one();
        thread_.join();
    }
    void post(std::move_only_function<void()> job) {
        {
            std::lock_guard lock(mutex_);
            jobs_.push_back(std::move(job));
        }
        wake_.notify_one();
    }

private:
    void run() {
        for (;;) {
            std::move_only_function<void()> job;
            {
                std::unique_lock lock(mutex_);
                wake_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
                // Returns only when stopping and nothing is left to run.
                if (jobs_.empty()) return;
                job = std::move(jobs_.front());
                jobs_.pop_front();
            }
            // Run without the lock, so post is not held up while a large body is parsed.
            job();
        }
    }
    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::move_only_function<void()>> jobs_;
    bool stopping_ = false;
    std::thread thread_;
};

// A call limit that is zero or negative means the loop's default.
LinuxDesktop::LinuxDesktop(std::vector<std::string> args, DesktopOptions options)
    : args_(std::move(args)), options_(std::move(options)),
      loop_(options_.call_limit.count() > 0 ? options_.call_limit : Loop::kCallLimit) {
    install_windows_emulation();
}

LinuxDesktop::~LinuxDesktop() {
    // The parser goes first: joining it runs its last jobs, which post to `loop_`, while the rest
    // of the desktop is still whole.
    parser_.reset();
    media_server_.reset();
    streams_.reset();
    // The icon is this object's own reference, taken in set_default_icon.
    if (default_icon_) g_object_unref(default_icon_);
}

void LinuxDesktop::set_assets(std::shared_ptr<const AssetSource> assets) { assets_ = std::move(assets); }

void LinuxDesktop::set_default_icon(const RgbaImage& icon) {
    // When the image cannot be made into a pixbuf, the previous icon is kept.
    GdkPixbuf* pixbuf = new_pixbuf_of_rgba(icon);
    if (!pixbuf) return;
    if (default_icon_) g_object_unref(default_icon_);
    default_icon_ = pixbuf;
}

void LinuxDesktop::apply_default_icon(GtkWindow* window) const {
    // Set on each window before it is realized: GTK never gives a window that was realized
    // without an icon a default set later.
    if (default_icon_) gtk_window_set_icon(window, default_icon_);
}

void LinuxDesktop::exit_process(int code) {
    // _exit runs no destructors or exit handlers, so the media server's files are removed and the
    // standard streams flushed here first.
    if (media_server_) media_server_->remove_files();
    std::fflush(stdout);
    std::fflush(stderr);
    _exit(code);
}

void LinuxDesktop::relaunch() {
    auto executable = own_executable();
    if (executable.empty() || args_.empty()) {
        std::fprintf(stderr, "[nalvo3-desktop] cannot restart: the program's path is unknown\n");
        return;
    }
    // Everything the child needs is prepared before fork: between fork and exec only
    // async-signal-safe calls are allowed in a process with threads.
    std::string program = executable.string();
    // A copy, so that argv points into storage that stays alive in the child up to execv.
    std::vector<std::string> args = args_;
    std::vector<char*> argv;
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    // Taken before fork so the child can see its parent go: once it has gone, getppid returns
    // another process.
    pid_t parent = getpid();
    pid_t child = fork();
    if (child < 0) {
        std::fprintf(stderr, "[nalvo3-desktop] cannot restart: fork failed: %s\n", std::strerror(errno));
        return;
    }
    if (child == 0) {
        // The child leaves the parent's session and controlling terminal.
        setsid();
        // The new instance must not find this one still holding the single-instance
        // socket, so it waits (at most 5 s) until this process has gone.
        timespec pause{0, 20 * 1000 * 1000};
        // 250 pauses of 20 ms make the 5 s; the loop ends early once getppid no longer names the
        // parent, and execv runs either way.
        for (int i = 0; i < 250 && getppid() == parent; ++i) nanosleep(&pause, nullptr);
        execv(program.c_str(), argv.data());
        // Reached only when execv failed; 127 is the exit status the shell uses for a program that
        // cannot be run.
        _exit(127);
    }
}

WebKitWebContext* LinuxDesktop::web_context() {
    // Made on the first call only, from create_window on the loop thread, so the scheme and the
    // media server are set up once for every window.
    if (context_) return context_;
    std::optional<AppPaths> paths;
    {
        std::lock_guard lock(paths_mutex_);
        // Copied under the lock, since paths() may set it from another thread; paths asked for
        // before the first window is made decide where the engine keeps its data.
        paths = app_paths_;
    }
    std::optional<std::string> cookies;
    if (paths) {
        // Local storage, IndexedDB, cookies and the cache under the app's own folders, not the
        // engine's defaults named after the executable; the pages' data is this user's alone.
        auto data = paths->local_data / "webview";
        // When the folder cannot be made private, `cookies` stays empty and the cookies are kept
        // in memory only, while the data manager still uses the folder.
        if (auto made = make_private_folder(data); made) cookies = (data / "cookies.sqlite").string();
        else std::fprintf(stderr, "[nalvo3-desktop] cookies are kept for this run only: %s\n", made.error().c_str());
        auto cache = (paths->cache / "webview").string();
        GRef<WebKitWebsiteDataManager> manager(webkit_website_data_manager_new(
            "base-data-directory", data.c_str(), "base-cache-directory", cache.c_str(), nullptr));
        context_ = webkit_web_context_new_with_website_data_manager(manager.get());
    } else {
        context_ = webkit_web_context_new();
    }
    if (cookies)
        webkit_cookie_manager_set_persistent_storage(webkit_web_context_get_cookie_manager(context_), cookies->c_str(),
                                                     WEBKIT_COOKIE_PERSISTENT_STORAGE_SQLITE);
    webkit_web_context_set_cache_model(context_, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
    // `this` is passed without a destroy function, so the desktop must outlive the context.
    webkit_web_context_register_uri_scheme(context_, std::string(kScheme).c_str(), &LinuxDesktop::on_scheme_request,
                                           this, nullptr);
    auto* security = webkit_web_context_get_security_manager(context_);
    webkit_security_manager_register_uri_scheme_as_secure(security, std::string(kScheme).c_str());
    // After the context exists, since serve_media configures it.
    serve_media(paths);
    return context_;
}

// The engine's media player cannot read the app's scheme: the module in web-extensions/ beside
// the program gives it a source that reads from this process's media server, whose socket and
// secret it gets through the engine's own channel to its web processes.
void LinuxDesktop::serve_media(const std::optional<AppPaths>& paths) {
    // The module and its folder sit beside the program; with either that folder or the assets
    // missing, no media server is started.
    auto extensions = own_executable().parent_path() / "web-extensions";
    if (!assets_ || !std::filesystem::is_directory(extensions)) return;
    // The socket's base: the app's runtime folder, else XDG_RUNTIME_DIR, else the temporary folder
    // when neither gives an absolute path.
    std::filesystem::path base = paths ? paths->runtime : std::filesystem::path();
    if (base.empty()) base = env("XDG_RUNTIME_DIR").value_or("");
    std::error_code error;
    if (base.empty() || !base.is_absolute()) base = std::filesystem::temp_directory_path(error);
    auto started = MediaServer::start(base, assets_);
    if (!started) {
        std::fprintf(stderr, "[nalvo3-desktop] the app's videos and sounds cannot play: %s\n", started.error().c_str());
        return;
    }
    // Kept until the desktop ends, or until exit_process removes its files.
    media_server_ = std::move(*started);
    // With the engine's sandbox on, its web processes see only the folders they are given.
    webkit_web_context_add_path_to_sandbox(context_, media_server_->socket_path().parent_path().c_str(), FALSE);
    webkit_web_context_set_web_extensions_directory(context_, extensions.c_str());
    // A "(ss)" tuple of the socket's path and the secret, in that order, which the module must
    // read back the same way.
    webkit_web_context_set_web_extensions_initialization_user_data(
        context_, g_variant_new("(ss)", media_server_->socket_path().c_str(), media_server_->secret().c_str()));
}

std::shared_ptr<LinuxWindow> LinuxDesktop::find_window(const std::string& label) const {
    // Null for an unknown label.
    auto found = windows_.find(label);
    return found == windows_.end() ? nullptr : found->second;
}

Result<WindowPtr> LinuxDesktop::create_window(const WindowConfig& config, const std::string& init_script) {
    // Runs on the loop thread; when the loop does not answer within the call limit the caller gets
    // the failure, and the last function destroys the window that came too late.
    return loop_.call<Result<WindowPtr>>(
        [this, config, init_script]() -> Result<WindowPtr> {
            if (windows_.contains(config.label))
                return fail("a window with label `" + config.label + "` already exists");
            // The engine ends the whole process when it cannot spawn the view's process.
            NALVO_TRY(check_window_descriptors(windows_.size()));
            // A fixed token, when the options give one, replaces the random one made for each
            // window.
            auto token = options_.fixed_ipc_token.empty() ? random_token() : options_.fixed_ipc_token;
            auto window = std::make_shared<LinuxWindow>(*this, config, token);
            // The line carrying the label and token runs before the app's own init script.
            NALVO_TRY(window->build(web_context(), init_line(config.label, token) + init_script));
            // Recorded only once the build has succeeded, so a failed window leaves no label
            // taken.
            windows_[config.label] = window;
            return WindowPtr(window);
        },
        fail("the desktop's event loop did not answer in time"),
        // The caller was told it failed, so no window may stay behind.
        [](Result<WindowPtr>& made) {
            if (made) (void)(*made)->destroy();
        });
}

void LinuxDesktop::window_destroyed(const std::string& label) {
    // This reference keeps the window object alive past its removal from `windows_`, until the
    // event has been reported.
    auto window = find_window(label);
    windows_.erase(label);
    forget_commands(label);
    WindowEvent event(WindowEvent::Kind::destroyed);
    report_window_event(label, event);
}

void LinuxDesktop::page_process_ended(const std::string& label, PageEndReason reason) {
    forget_commands(label);
    auto event = WindowEvent::page_process_ended(reason);
    report_window_event(label, event);
}

void LinuxDesktop::forget_commands(const std::string& label) {
    // WebKit cancelled the page's requests with it; their late answers are dropped.
    std::erase_if(pending_, [&](const auto& entry) { return entry.second.label == label; });
    // Commands still queued go with their requests; a body whose asynchronous read is still
    // running keeps its command alive, and its later dispatch finds no queue for it.
    inbound_.erase(label);
}

void LinuxDesktop::report_window_event(const std::string& label, WindowEvent& event) {
    // With no sink the event is dropped.
    if (auto* sink = this->sink()) sink->on_window_event(label, event);
}

void LinuxDesktop::deliver_event(const std::string& window_label, const std::string& event,
                                 const std::optional<std::string>& emitted_to, const Json& payload) {
    post_script(window_label, event_script(event, emitted_to, payload));
}

void LinuxDesktop::deliver_channel(const std::string& window_label, std::uint64_t channel, const Json& message) {
    post_script(window_label, channel_script(channel, message));
}

void LinuxDesktop::deliver_focus(const std::string& window_label, bool focused) {
    post_script(window_label, focus_script(focused));
}

void LinuxDesktop::post_script(const std::string& window_label, PageCall call) {
    // The window is looked up when the job runs, so a window closed meanwhile gets nothing.
    loop_.post([this, window_label, call = std::move(call)] {
        if (auto window = find_window(window_label)) window->evaluate(call);
    });
}

std::vector<Monitor> LinuxDesktop::monitors_now() const {
    std::vector<Monitor> list;
    GdkDisplay* display = gdk_display_get_default();
    if (!display) return list;
    int count = gdk_display_get_n_monitors(display);
    for (int i = 0; i < count; ++i) {
        GdkMonitor* monitor = gdk_display_get_monitor(display, i);
        GdkRectangle geometry, work;
        gdk_monitor_get_geometry(monitor, &geometry);
        gdk_monitor_get_workarea(monitor, &work);
        // GDK's logical sizes are multiplied by the scale into physical pixels, e.g. a 1920-wide
        // monitor at scale 2 gives 3840; a scale below 1 counts as 1.
        int scale = std::max(1, gdk_monitor_get_scale_factor(monitor));
        const char* model = gdk_monitor_get_model(monitor);
        Monitor m;
        // Without a model name the monitor is named by its place, counted from 1.
        m.name = model && *model ? model : "monitor-" + std::to_string(i + 1);
        m.position = {geometry.x * scale, geometry.y * scale};
        m.size = {static_cast<unsigned>(geometry.width * scale), static_cast<unsigned>(geometry.height * scale)};
        m.work_area_position = {work.x * scale, work.y * scale};
        m.work_area_size = {static_cast<unsigned>(work.width * scale), static_cast<unsigned>(work.height * scale)};
        m.scale_factor = scale;
        list.push_back(std::move(m));
    }
    return list;
}

std::vector<Monitor> LinuxDesktop::monitors() const {
    // An empty list when the loop does not answer in time.
    return loop_.call<std::vector<Monitor>>([this] { return monitors_now(); }, {});
}

std::optional<Monitor> LinuxDesktop::primary_monitor() const {
    return loop_.call<std::optional<Monitor>>(
        [this]() -> std::optional<Monitor> {
            // monitors_now lists the monitors in the display's order, so the primary's index among
            // them picks its entry; with no primary, or none matching, the first monitor is
            // answered.
            auto list = monitors_now();
            if (list.empty()) return std::nullopt;
            GdkDisplay* display = gdk_display_get_default();
            GdkMonitor* primary = gdk_display_get_primary_monitor(display);
            for (int i = 0; i < gdk_display_get_n_monitors(display) && i < static_cast<int>(list.size()); ++i)
                if (gdk_display_get_monitor(display, i) == primary) return list[static_cast<std::size_t>(i)];
            return list.front();
        },
        std::nullopt);
}

Result<PhysicalPosition> LinuxDesktop::cursor_position() const {
    return loop_.call<Result<PhysicalPosition>>(
        []() -> Result<PhysicalPosition> {
            GdkDisplay* display = gdk_display_get_default();
            // Only an X11 display has a global pointer position to ask for.
            if (!display || !GDK_IS_X11_DISPLAY(display)) return fail("the cursor position needs an X11 display");
            Display* x = GDK_DISPLAY_XDISPLAY(display);
            ::Window root_return, child;
            int root_x = 0, root_y = 0, win_x, win_y;
            unsigned mask;
            if (!XQueryPointer(x, DefaultRootWindow(x), &root_return, &child, &root_x, &root_y, &win_x, &win_y, &mask))
                return fail("the pointer is on another screen");
            return PhysicalPosition{root_x, root_y};
        },
        fail("the desktop's event loop did not answer in time"));
}

AppPaths LinuxDesktop::paths(const std::string& identifier) const {
    std::optional<std::filesystem::path> downloads;
    // HOME, else the user database's home folder.
    auto home = env("HOME").value_or(account_home().string());
    auto config = env("XDG_CONFIG_HOME");
    // XDG_CONFIG_HOME counts only when it is an absolute path; otherwise ~/.config is used.
    std::filesystem::path dirs_file =
        (config && !config->empty() && (*config)[0] == '/' ? std::filesystem::path(*config)
                                                           : std::filesystem::path(home) / ".config") /
        "user-dirs.dirs";
    if (std::ifstream in(dirs_file); in) {
        std::stringstream text;
        text << in.rdbuf();
        // The Downloads folder named in user-dirs.dirs, when the file can be read.
        downloads = parse_user_dirs_download(text.str(), home);
    }
    auto paths = xdg_paths(identifier, env, own_executable(), downloads, account_home());
    {
        std::lock_guard lock(paths_mutex_);
        // Only the first answer is kept, and it is the one web_context uses.
        if (!app_paths_) app_paths_ = paths;
    }
    return paths;
}

// ---------------- the nalvo scheme ----------------

void LinuxDesktop::on_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
    auto* self = static_cast<LinuxDesktop*>(data);
    const char* path = webkit_uri_scheme_request_get_path(request);
    // Paths under the IPC prefix are commands; every other path is an asset.
    if (path && std::string_view(path).starts_with(kIpcPrefix)) return self->serve_command(request);
    self->serve_asset(request);
}

void LinuxDesktop::serve_asset(WebKitURISchemeRequest* request) {
    // A request with no method counts as GET.
    std::string method =
        webkit_uri_scheme_request_get_http_method(request) ? webkit_uri_scheme_request_get_http_method(request) : "GET";
    if (method != "GET" && method != "HEAD")
        return respond(request, 405, "text/plain; charset=utf-8", text_body("Method Not Allowed"),
                       {{"Allow", "GET, HEAD"}});
    const char* uri = webkit_uri_scheme_request_get_uri(request);
    // A URI outside the app's origin, or a desktop given no assets, gets 404.
    if (!uri || !is_app_origin_uri(uri) || !assets_)
        return respond(request, 404, "text/plain; charset=utf-8", text_body("Not Found"));
    const char* path = webkit_uri_scheme_request_get_path(request);
    Headers headers{{"Accept-Ranges", "bytes"}, {"Cache-Control", "no-cache"}};
    // Only the file's entry is looked up here; its bytes are decoded by the streams' workers as
    // the engine reads them, never on this thread and never the whole file at once.
    auto reader = assets_->open(path ? path : "/");
    if (!reader) return respond(request, 404, "text/plain; charset=utf-8", text_body("Not Found"));

    auto type = content_type_for(reader->key());
    auto size = reader->size();
    auto range = evaluate_range(header(request, "Range"), size);
    if (range.kind == RangeKind::unsatisfiable) {
        headers.emplace_back("Content-Range", "bytes */" + std::to_string(size));
        return respond(request, 416, "text/plain; charset=utf-8", text_body("Range Not Satisfiable"), headers);
    }
    int status = 200;
    // Example: "bytes=100-199" of a 1000-byte file gives first 100 and count 100, status 206 and
    // "bytes 100-199/1000"; no range gives first 0 and the whole size with 200.
    auto first = range.kind == RangeKind::partial ? range.range.first : 0;
    auto count = range.kind == RangeKind::partial ? range.range.last + 1 - first : size;
    if (range.kind == RangeKind::partial) {
        status = 206;
        headers.emplace_back("Content-Range", "bytes " + std::to_string(range.range.first) + "-" +
                                                  std::to_string(range.range.last) + "/" + std::to_string(size));
    }
    if (method == "HEAD") {
        // HEAD gets no body but the length a GET of the same range would have.
        headers.emplace_back("Content-Length", std::to_string(count));
        return respond(request, status, type, {}, headers);
    }
    // Made on the first GET that needs a stream, with the default limits.
    if (!streams_) streams_ = std::make_unique<AssetStreams>();
    // The reference open returns is dropped once the response has been handed the stream.
    GRef<GInputStream> stream(streams_->open(std::move(reader), first, count));
    respond_stream(request, status, type, stream.get(), count, headers);
}

void LinuxDesktop::serve_command(WebKitURISchemeRequest* request) {
    static constexpr std::string_view kText = "text/plain; charset=utf-8";
    Headers no_store{{"Cache-Control", "no-store"}};
    WebKitWebView* view = webkit_uri_scheme_request_get_web_view(request);
    // The window is found through a weak reference kept on the view; a view without one, an
    // expired window or a destroyed one is refused with 403.
    auto* weak =
        view ? static_cast<std::weak_ptr<LinuxWindow>*>(g_object_get_data(G_OBJECT(view), "nalvo-window")) : nullptr;
    auto window = weak ? weak->lock() : nullptr;
    if (!window || window->is_destroyed())
        return respond(request, 403, kText, text_body("IPC request refused: unknown window"), no_store);

    IpcRequestFacts facts;
    const char* method = webkit_uri_scheme_request_get_http_method(request);
    facts.method = method ? method : "";
    facts.uri = webkit_uri_scheme_request_get_uri(request);
    facts.origin = header(request, "Origin");
    facts.referer = header(request, "Referer");
    facts.token = header(request, "X-Nalvo-Ipc-Token");
    facts.expected_token = window->token();
    const char* page = webkit_web_view_get_uri(view);
    facts.page_uri = page ? page : "";
    // The check gives either a refusal with its status and text or the command's name.
    auto checked = check_ipc_request(facts);
    if (auto* refusal = std::get_if<IpcRefusal>(&checked)) {
        Headers headers = no_store;
        if (refusal->status == 405) headers.emplace_back("Allow", "POST");
        return respond(request, refusal->status, kText, text_body(refusal->text), headers);
    }
    auto name = std::get<std::string>(std::move(checked));

    // The body is read before its type is checked, so a declared length over the limit is refused
    // with 413 whatever its type.
    auto read = std::make_shared<BodyRead>(start_body(request));
    if (read->status != 200) return respond(request, read->status, kText, text_body(read->text), no_store);
    // A missing Content-Type gives an empty type, which is refused below.
    auto type = media_type(header(request, "Content-Type").value_or(""));
    if (type != "application/json" && type != "application/octet-stream")
        return respond(request, 400, kText, text_body("unsupported content type of IPC request: " + type), no_store);
    auto command = std::make_shared<InboundCommand>();
    command->name = std::move(name);
    command->label = window->label();
    // A reference of its own, so the request can be answered after this returns.
    command->request.reset(WEBKIT_URI_SCHEME_REQUEST(g_object_ref(request)));
    command->json = type == "application/json";
    // A raw body takes the request's headers by lowercased name, without the token header; of two
    // headers with the same name, the later wins.
    if (!command->json) {
        RawBody raw;
        SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request);
        if (headers) {
            SoupMessageHeadersIter iter;
            soup_message_headers_iter_init(&iter, headers);
            const char *key, *value;
            while (soup_message_headers_iter_next(&iter, &key, &value)) {
                std::string lower(key);
                for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
                if (lower == kTokenHeader) continue;
                raw.headers[lower] = value;
            }
        }
        command->body.payload = std::move(raw);
    }
    // Queued before its body is complete, so the window's commands are dispatched in the order
    // they came even when a later, smaller body finishes first.
    inbound_[command->label].push_back(command);
    // The rest of a large body is read asynchronously; body_complete runs from the last read's
    // callback.
    if (read->stream) return read_body_chunk(command, read);
    body_complete(command, std::move(read->bytes));
}

void LinuxDesktop::read_body_chunk(std::shared_ptr<InboundCommand> command, std::shared_ptr<BodyRead> read) {
    struct Step {
        LinuxDesktop* desktop;
        std::shared_ptr<InboundCommand> command;
        std::shared_ptr<BodyRead> read;
        std::size_t held;
    };
    auto held = next_chunk(*read);
    // The step is freed by the callback, and its shared pointers keep the command and the buffer
    // alive until the read finishes, even after the window has gone.
    auto* step = new Step{this, std::move(command), read, held};
    g_input_stream_read_async(
        read->stream.get(), read->bytes.data() + held, read->bytes.size() - held, G_PRIORITY_DEFAULT, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
            std::unique_ptr<Step> step(static_cast<Step*>(data));
            GError* error = nullptr;
            auto n = g_input_stream_read_finish(G_INPUT_STREAM(source), result, &error);
            bool more = took(*step->read, step->held, n, error);
            g_clear_error(&error);
            auto& command = step->command;
            // More may follow: the next chunk is asked for with fresh room.
            if (more) return step->desktop->read_body_chunk(std::move(command), std::move(step->read));
            // A failed read or a body over the limit marks the command ready with its refusal, so
            // it is answered in its turn and the commands behind it are not held up.
            if (step->read->status != 200) {
                command->body.refusal = step->read->text;
                command->body.refusal_status = step->read->status;
                command->ready = true;
                return step->desktop->dispatch_ready_commands(command->label);
            }
            step->desktop->body_complete(command, std::move(step->read->bytes));
        },
        step);
}

void LinuxDesktop::body_complete(const std::shared_ptr<InboundCommand>& command, Bytes bytes) {
    // A raw body is handed on as it is; only JSON is parsed.
    if (!command->json) {
        std::get<RawBody>(command->body.payload).bytes = std::move(bytes);
    } else if (bytes.size() <= kLargeIpcBody) {
        command->body = json_body(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
    } else {
        // The command stays not ready while the parser thread works, which holds back every later
        // command of its window.
        command->large = true;
        if (!parser_) parser_ = std::make_unique<BodyParser>();
        parser_->post([this, command, bytes = std::move(bytes)]() mutable {
            auto body = json_body(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
            // The raw bytes are freed on the parser thread, before the result is sent back.
            Bytes().swap(bytes);
            loop_.post([this, command, body = std::make_shared<CommandBody>(std::move(body))] {
                command->body = std::move(*body);
                // Set on the loop thread, where `inbound_` is read.
                command->ready = true;
                dispatch_ready_commands(command->label);
            });
        });
        return;
    }
    command->ready = true;
    dispatch_ready_commands(command->label);
}

void LinuxDesktop::dispatch_ready_commands(const std::string& label) {
    auto found = inbound_.find(label);
    // Stops at the first command not yet ready; every command behind it waits, whatever its own
    // state.
    while (found != inbound_.end() && !found->second.empty() && found->second.front()->ready) {
        auto command = std::move(found->second.front());
        found->second.pop_front();
        // The queue is erased before dispatch, so a command the dispatch queues anew starts a
        // fresh one.
        if (found->second.empty()) inbound_.erase(found);
        dispatch_command(*command);
        // The application may have closed the window meanwhile.
        found = inbound_.find(label);
    }
}

void LinuxDesktop::dispatch_command(InboundCommand& command) {
    static constexpr std::string_view kText = "text/plain; charset=utf-8";
    Headers no_store{{"Cache-Control", "no-store"}};
    auto* request = command.request.get();
    if (command.body.refusal)
        return respond(request, command.body.refusal_status, kText, text_body(*command.body.refusal), no_store);
    auto* sink = this->sink();
    if (!sink) return respond(request, 503, kText, text_body("the application is not ready"), no_store);
    // Ids only grow, so a late answer never reaches a newer command.
    auto id = next_request_++;
    pending_.emplace(id, PendingCommand{command.label, std::move(command.request)});
    // The answer may come from any thread: on the loop it is finished at once, elsewhere the
    // finish is posted to the loop.
    Responder responder([this, id](CommandAnswer answer) {
        if (loop_.on_loop_thread()) return finish_command(id, std::move(answer));
        loop_.post([this, id, answer = std::move(answer)]() mutable { finish_command(id, std::move(answer)); });
    });
    CommandRequest forwarded{std::move(command.name), command.label, std::move(command.body.payload),
                             std::move(responder)};
    forwarded.argument_faults = std::move(command.body.faults);
    forwarded.large_body = command.large;
    sink->on_command(std::move(forwarded));
}

void LinuxDesktop::finish_command(std::uint64_t id, CommandAnswer answer) {
    auto found = pending_.find(id);
    // Its window went away meanwhile.
    if (found == pending_.end()) return;  // its window went away meanwhile
    auto request = std::move(found->second.request);
    pending_.erase(found);
    Headers no_store{{"Cache-Control", "no-store"}};
    // JSON is answered with 200, bytes with 200 as octet-stream, and an error with 400 and its
    // text.
    if (auto* json = std::get_if<Json>(&answer)) {
        auto text = dump_json(*json);
        respond(request.get(), 200, "application/json", text_body(text), no_store);
    } else if (auto* bytes = std::get_if<Bytes>(&answer)) {
        respond(request.get(), 200, "application/octet-stream", std::move(*bytes), no_store);
    } else {
        respond(request.get(), 400, "text/plain; charset=utf-8", text_body(std::get<CommandError>(answer).text),
                no_store);
    }
}

// ---------------- entry ----------------

std::unique_ptr<Backend> create_backend(std::vector<std::string> args) { return create_backend(std::move(args), {}); }

// The order matters: the descriptor limit and the environment are set before GTK starts any
// thread, and GTK must be up before the desktop is built.
std::unique_ptr<Backend> create_backend(std::vector<std::string> args, DesktopOptions options) {
    // With a web process per window, descriptors run out long before memory does; the soft
    // limit is only a default kept low for programs that still use select().
    if (auto raised = raise_descriptor_limit(); !raised)
        std::fprintf(stderr, "[nalvo3-desktop] could not raise the open-file limit: %s\n", raised.error().c_str());
    // The engine's media player reads only the schemes it is told it may; the app's own is read by
    // the media source of web-extensions/. Set before any thread or web process starts, which
    // inherit it.
    auto allowed = env("WEBKIT_GST_ALLOWED_URI_PROTOCOLS").value_or("");
    // Added only when it is not already listed, e.g. "http,https" becomes "http,https," followed
    // by the app's scheme.
    if (!lists_scheme(allowed, kScheme))
        ::setenv("WEBKIT_GST_ALLOWED_URI_PROTOCOLS",
                 (allowed.empty() ? std::string(kScheme) : allowed + "," + std::string(kScheme)).c_str(), 1);
    // Global cursor position and window placement need X11; XWayland provides it.
    gdk_set_allowed_backends("x11");
    if (!gtk_init_check(nullptr, nullptr)) {
        const char* display = std::getenv("DISPLAY");
        std::fprintf(stderr,
                     "[nalvo3-desktop] cannot open the X display%s%s. The shell needs a graphical session; on a "
                     "machine without a display run it under Xvfb: xvfb-run -a <program>\n",
                     display ? " " : " (DISPLAY is not set)", display ? display : "");
        std::fflush(stderr);
        // Nothing has been built yet, so there is nothing for destructors to do; the message was
        // flushed just before.
        _exit(1);
    }
    return std::make_unique<LinuxDesktop>(std::move(args), std::move(options));
}

} // namespace platform::linux_desktop
