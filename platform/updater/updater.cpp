// The signed-update service over libcurl: the feed's manifest, the package download and the
// installer start.
#include <cerrno>
#include <cstring>
#include <fstream>
#include <mutex>

#include <platform/net/curl_module.hpp>
#include <spawn.h>
#include <sys/stat.h>

#include <platform/files.hpp>
#include <platform/process_io.hpp>
#include <platform/updater.hpp>

// The process's own environment, handed unchanged to the spawned installer.
extern char** environ;

namespace platform {

namespace curl = net::curl;

namespace {

// 1 << 20 = 1048576 bytes: on_body aborts a manifest body past this, and Get::outcome reports it
// as too large.
constexpr std::size_t kMaxManifestBytes = 1u << 20;
// The package is held in memory while it is verified (UpdaterOptions::package_limit, 1 GiB):
// a feed cannot make it grow unbounded.

struct Response {
    // Stays 0 until filled from CURLINFO_RESPONSE_CODE, either by on_body when it rejects a status
    // or by Get::outcome after a completed transfer.
    long status = 0;
    std::vector<std::uint8_t> body;
};

// The state on_body reaches through CURLOPT_WRITEDATA; it lives inside Get, so it exists as long
// as the handle that writes into it.
struct Transfer {
    CURL* curl = nullptr;
    std::size_t limit = 0;
    const DownloadProgress* progress = nullptr;
    Response response;
    // on_body sets one of these flags just before returning 0, which makes curl abort with a write
    // error; Get::outcome reads them first so the real cause is reported instead of that write
    // error.
    bool rejected_status = false;
    bool too_large = false;
};

// Curl's write callback. Returning fewer bytes than size * count aborts the transfer, which is how
// both a non-2xx status and an oversized body stop the download at their first chunk.
std::size_t on_body(char* data, std::size_t size, std::size_t count, void* raw) {
    auto* transfer = static_cast<Transfer*>(raw);
    std::size_t length = size * count;
    long status = 0;
    // The status is read on every chunk, so the first body bytes of a 404 or 500 already end the
    // transfer.
    curl::getinfo(transfer->curl, CURLINFO_RESPONSE_CODE, &status);
    // The body of a failed response is not the package; it is neither kept nor reported.
    if (status < 200 || status > 299) {
        transfer->rejected_status = true;
        transfer->response.status = status;
        return 0;
    }
    curl_off_t announced = -1;
    curl::getinfo(transfer->curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced);
    auto& body = transfer->response.body;
    // Two ways past the limit: the bytes kept so far plus this chunk, or a Content-Length that
    // already announces more. With limit 1048576, an announced 2000000 stops at the first chunk;
    // an unannounced body stops at the chunk that would take the total past 1048576.
    if (body.size() + length > transfer->limit ||
        (announced >= 0 && static_cast<std::uint64_t>(announced) > transfer->limit)) {
        transfer->too_large = true;
        return 0;
    }
    // One allocation for an announced body instead of repeated growth.
    if (body.empty() && announced > 0) body.reserve(static_cast<std::size_t>(announced));
    body.insert(body.end(), data, data + length);
    // Progress is reported per chunk with that chunk's length; the total is given only when the
    // server announced a length.
    if (transfer->progress && *transfer->progress) {
        std::optional<std::uint64_t> total;
        if (announced >= 0) total = static_cast<std::uint64_t>(announced);
        (*transfer->progress)(length, total);
    }
    // Returning the full length tells curl the chunk was taken and the transfer goes on.
    return length;
}

bool has_allowed_scheme(std::string_view url, bool allow_http) {
    return url.starts_with("https://") || (allow_http && url.starts_with("http://"));
}

// Shared read-only through shared_ptr<const ServiceState> by the service, each updater and every
// request in flight; public_key_file holds the base64-decoded minisign public key file.
struct ServiceState {
    UpdaterOptions options;
    std::string public_key_file;
};

// Answers nullopt when the feed's version is not newer than current_version, an error for any
// missing or mistyped field, and otherwise a record for options.target. With current 1.2.0, a
// manifest of 1.2.0-rc.1 compares as -1 and gives nullopt.
Result<std::optional<UpdateRecord>> evaluate_manifest(const ServiceState& state, const Json& manifest) {
    if (!manifest.is_object()) return fail("The release manifest is not a JSON object.");
    auto version = manifest.find("version");
    if (version == manifest.end() || !version->is_string()) return fail("The release manifest has no version.");
    auto order = compare_versions(version->get<std::string>(), state.options.current_version);
    if (!order) return fail("The release manifest's version is not a semantic version.");
    // Equal or older versions are not updates; platform fields are not looked at for them, so an
    // old manifest with a broken platforms list still answers nullopt.
    if (*order <= 0) return std::nullopt;

    auto platforms = manifest.find("platforms");
    if (platforms == manifest.end() || !platforms->is_object()) return fail("The release manifest lists no platforms.");
    // The target name must match a key of "platforms" exactly.
    auto entry = platforms->find(state.options.target);
    if (entry == platforms->end() || !entry->is_object())
        return fail("The release has no package for " + state.options.target + ".");
    auto url = entry->find("url");
    auto signature = entry->find("signature");
    if (url == entry->end() || !url->is_string() || signature == entry->end() || !signature->is_string())
        return fail("The release's package for " + state.options.target + " has no url or signature.");
    // The package URL is checked here as well as in get_async, so a manifest pointing at plain
    // HTTP fails before any download is started.
    if (!has_allowed_scheme(url->get<std::string>(), state.options.allow_plain_http))
        return fail("The release's package is not served over HTTPS.");

    UpdateRecord record;
    record.version = version->get<std::string>();
    if (auto notes = manifest.find("notes"); notes != manifest.end() && notes->is_string())
        record.notes = notes->get<std::string>();
    // The whole manifest is kept in the record alongside the fields taken out of it.
    record.manifest = manifest;
    record.url = url->get<std::string>();
    record.signature = signature->get<std::string>();
    return record;
}

using GetDone = std::function<void(Result<Response>)>;

// One GET on the network thread: the handle and everything its callbacks use live here until
// the completion has run.
struct Get {
    // These are freed when the last shared_ptr to this Get goes, and that shared_ptr is held by
    // the completion lambda until it has run.
    std::unique_ptr<CURL, decltype(&curl::easy_cleanup)> curl{nullptr, &curl::easy_cleanup};
    std::unique_ptr<curl_slist, decltype(&curl::slist_free_all)> headers{nullptr, &curl::slist_free_all};
    // Curl writes its message here through CURLOPT_ERRORBUFFER; zero-filled so an empty first byte
    // means curl left no message and easy_strerror is used instead.
    char error_text[CURL_ERROR_SIZE] = {};
    std::string url;
    std::string agent;
    // Kept here so Transfer::progress can point at a callable whose address stays fixed for the
    // whole transfer.
    DownloadProgress progress;
    Transfer transfer;
    GetDone done;

    // The order matters: a rejected status is checked before too_large and before the curl code,
    // because both flags end in the same aborted write. A rejected status comes back as a Response
    // with an empty body, not as an error, so callers decide by its status.
    Result<Response> outcome(CURLcode code) {
        if (transfer.rejected_status) {
            transfer.response.body.clear();
            return std::move(transfer.response);
        }
        if (transfer.too_large) return fail("The response from " + url + " is too large.");
        if (code != CURLE_OK)
            return fail("error sending request for url (" + url +
                        "): " + (error_text[0] ? std::string(error_text) : std::string(curl::easy_strerror(code))));
        // Only a completed transfer reaches here, so the final response code after any redirects
        // is read now.
        curl::getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &transfer.response.status);
        return std::move(transfer.response);
    }
};

// Each early failure calls done synchronously before returning; otherwise done runs once from the
// client's completion. The shared Get keeps the error buffer, header list, write data and strings
// alive while curl uses them.
void get_async(const ServiceState& state, std::chrono::milliseconds timeout, net::HttpClient& client,
               const std::string& url, const char* accept, std::size_t limit, DownloadProgress progress, GetDone done) {
    bool allow_http = state.options.allow_plain_http;
    if (!has_allowed_scheme(url, allow_http)) return done(fail("Refusing a non-HTTPS address: " + url));
    if (!net::curl_ready()) return done(fail("Could not start an HTTP request."));
    auto get = std::make_shared<Get>();
    get->curl.reset(curl::easy_init());
    if (!get->curl) return done(fail("Could not start an HTTP request."));
    get->url = url;
    get->agent = "Nalvo/" + state.options.current_version;
    get->progress = std::move(progress);
    get->transfer.curl = get->curl.get();
    get->transfer.limit = limit;
    // Null when no callable was given, so on_body skips reporting.
    get->transfer.progress = get->progress ? &get->progress : nullptr;
    get->headers.reset(curl::slist_append(nullptr, (std::string("Accept: ") + accept).c_str()));
    // The same list limits both the first request and every redirect target, so a redirect from
    // HTTPS to plain HTTP fails unless plain HTTP is allowed.
    const char* protocols = allow_http ? "http,https" : "https";
    CURL* handle = get->curl.get();
    curl::setopt(handle, CURLOPT_URL, get->url.c_str());
    curl::setopt(handle, CURLOPT_PROTOCOLS_STR, protocols);
    curl::setopt(handle, CURLOPT_REDIR_PROTOCOLS_STR, protocols);
    curl::setopt(handle, CURLOPT_FOLLOWLOCATION, 1L);
    curl::setopt(handle, CURLOPT_MAXREDIRS, 5L);
    // Keeps libcurl from using signals, which matters when transfers run on a thread other than
    // the main one.
    curl::setopt(handle, CURLOPT_NOSIGNAL, 1L);
    // The limit covers the whole transfer, including the download of a large package, not just the
    // connection.
    curl::setopt(handle, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
    curl::setopt(handle, CURLOPT_HTTPHEADER, get->headers.get());
    curl::setopt(handle, CURLOPT_USERAGENT, get->agent.c_str());
    curl::setopt(handle, CURLOPT_ERRORBUFFER, get->error_text);
    curl::setopt(handle, CURLOPT_WRITEFUNCTION, &on_body);
    curl::setopt(handle, CURLOPT_WRITEDATA, &get->transfer);
    // A configured CA file replaces libcurl's default certificate bundle for this request.
    if (state.options.ca_file) curl::setopt(handle, CURLOPT_CAINFO, state.options.ca_file->c_str());
    // Stored only after every early return above, since those call done themselves.
    get->done = std::move(done);
    client.start(handle, [get](CURLcode code) {
        // Moved out before the call, so Get no longer holds the callback and its captures while it
        // runs.
        auto callback = std::move(get->done);
        callback(get->outcome(code));
    });
}

// The endpoints in order until one answers; a failed one only moves on to the next.
struct CheckRun : std::enable_shared_from_this<CheckRun> {
    std::shared_ptr<const ServiceState> state;
    std::chrono::milliseconds timeout{};
    net::HttpClient* client = nullptr;
    // Index of the endpoint to try next; step advances it before starting the request.
    std::size_t next = 0;
    // Replaced by each failed endpoint's error, so the final failure reports the last endpoint
    // tried.
    std::string last_error = "no update endpoint is configured";
    Updater::CheckDone done;

    // Each pending request's completion holds a shared_ptr to this run, which keeps it alive
    // across the asynchronous hops; past the last endpoint the run ends with last_error.
    void step() {
        const auto& endpoints = state->options.config.endpoints;
        if (next >= endpoints.size()) return finish(fail(last_error));
        const auto& endpoint = endpoints[next++];
        get_async(*state, timeout, *client, endpoint, "application/json", kMaxManifestBytes, nullptr,
                  [self = shared_from_this()](Result<Response> response) { self->answered(std::move(response)); });
    }

    // Network errors and non-2xx statuses move on to the next endpoint; a 204 ends the run with no
    // update; a 2xx body that is not valid JSON or fails evaluation ends the run with that error,
    // without trying further endpoints. With endpoints A and B, a 503 from A sets last_error to
    // "...503 Service Unavailable" and B is tried.
    void answered(Result<Response> response) {
        if (!response) {
            last_error = response.error();
            return step();
        }
        if (response->status == 204) return finish(std::optional<UpdateRecord>());
        if (response->status < 200 || response->status > 299) {
            last_error = "Update check failed with status: " + std::to_string(response->status) + " " +
                         std::string(http_reason_phrase(response->status));
            return step();
        }
        // The feed is outside input: the strict reader bounds its depth and reads a
        // manifest with many members in linear time.
        auto manifest = parse_json_strict(
            std::string_view(reinterpret_cast<const char*>(response->body.data()), response->body.size()));
        if (!manifest) return finish(fail("The release manifest is not valid JSON."));
        finish(evaluate_manifest(*state, *manifest));
    }

    // The callback is moved out first, so it is called once and the run does not keep it
    // afterwards.
    void finish(Result<std::optional<UpdateRecord>> outcome) {
        auto callback = std::move(done);
        callback(std::move(outcome));
    }
};

// Holds the shared state and the per-request time-out; every network call goes through the
// caller's HttpClient and reports through a callback.
class CurlUpdater final : public Updater {
public:
    CurlUpdater(std::shared_ptr<const ServiceState> state, std::chrono::milliseconds timeout)
        : state_(std::move(state)), timeout_(timeout) {}

    // Nothing here keeps the run: it stays alive only through the shared_ptrs held by its pending
    // completions.
    void check_async(net::HttpClient& client, CheckDone done) override {
        auto run = std::make_shared<CheckRun>();
        run->state = state_;
        run->timeout = timeout_;
        run->client = &client;
        run->done = std::move(done);
        run->step();
    }

    Result<std::optional<UpdateRecord>> evaluate(const Json& manifest) const override {
        return evaluate_manifest(*state_, manifest);
    }

    // Packages are capped at options.package_limit. A non-2xx status arrives from Get as a
    // Response with an empty body and is turned into an error here.
    void download_async(net::HttpClient& client, const UpdateRecord& record, DownloadProgress progress,
                        DownloadDone done) override {
        get_async(*state_, timeout_, client, record.url, "application/octet-stream", state_->options.package_limit,
                  std::move(progress), [done = std::move(done)](Result<Response> response) {
                      if (!response) return done(fail(response.error()));
                      if (response->status < 200 || response->status > 299)
                          return done(fail("Download request failed with status: " + std::to_string(response->status) +
                                           " " + std::string(http_reason_phrase(response->status))));
                      done(std::move(response->body));
                  });
    }

    // The record's signature is base64 of the whole minisign signature file, which verify_minisign
    // splits into its lines.
    Status verify(const UpdateRecord& record, const std::vector<std::uint8_t>& bytes) const override {
        auto signature = decode_base64(record.signature);
        if (!signature) return fail("The update signature is not valid base64.");
        return verify_minisign(state_->public_key_file, *signature, bytes);
    }

    // The signature is checked again here, so bytes that do not verify are never written or run.
    Status install(const UpdateRecord& record, const std::vector<std::uint8_t>& bytes,
                   const std::function<void()>& started) override {
        NALVO_TRY(verify(record, bytes));
        const auto& dir = state_->options.installer_dir;
        if (dir.empty()) return fail("No folder is configured for the update installer.");
        std::error_code error;
        // Missing parent folders are created; an existing folder is not an error.
        std::filesystem::create_directories(dir, error);
        if (error) return fail(error.message());
        auto path = dir / "nalvo-update-installer";
        std::string_view program_bytes(reinterpret_cast<const char*>(bytes.data()), bytes.size());
        // Written with mode 0700, so the file can be executed by its owner.
        if (auto written = replace_file(path, program_bytes, {.mode = 0700}); !written)
            return fail("Could not write the update installer: " + written.error());

        // The installer runs by itself, without a shell, in a session of its own so that it
        // outlives this process.
        posix_spawnattr_t attributes;
        posix_spawnattr_init(&attributes);
        // The child starts a new session, which separates it from this process's session.
        posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID);
        std::string program = path.string();
        // The installer receives only its own path as argument zero.
        char* argv[] = {program.data(), nullptr};
        pid_t child = 0;
        // posix_spawn reports failure through its return value, not errno, which is why that value
        // goes to strerror.
        int spawned = process_io::spawn(&child, program.c_str(), &attributes, argv, environ);
        // The attributes are released before the result is checked, so both paths free them.
        posix_spawnattr_destroy(&attributes);
        if (spawned != 0) return fail("Could not start the update installer: " + std::string(std::strerror(spawned)));
        // started runs before exit_process, so the caller can react while this process still
        // exists.
        if (started) started();
        // Without an exit_process callable, install returns ok and the caller's process keeps
        // running beside the installer.
        if (state_->options.exit_process) state_->options.exit_process(0);
        return ok();
    }

private:
    std::shared_ptr<const ServiceState> state_;
    std::chrono::milliseconds timeout_;
};

class CurlUpdaterService final : public UpdaterService {
public:
    explicit CurlUpdaterService(std::shared_ptr<const ServiceState> state) : state_(std::move(state)) {}
    Result<std::unique_ptr<Updater>> build(std::chrono::milliseconds request_timeout) override {
        // Zero or negative time-outs are refused here, so every request built later has a positive
        // CURLOPT_TIMEOUT_MS.
        if (request_timeout.count() <= 0) return fail("the update request time-out must be positive");
        return std::unique_ptr<Updater>(std::make_unique<CurlUpdater>(state_, request_timeout));
    }

private:
    std::shared_ptr<const ServiceState> state_;
};

} // namespace

// Checks the whole configuration once, up front: the key decodes and parses, at least one endpoint
// exists, each endpoint passes the scheme check and current_version parses.
Result<std::shared_ptr<UpdaterService>> make_updater_service(UpdaterOptions options) {
    auto key_file = decode_base64(options.config.pubkey);
    if (!key_file) return fail("The update public key is not valid base64.");
    // A key that cannot verify anything would otherwise only show up at the first download.
    NALVO_TRY(check_minisign_public_key(*key_file));
    if (options.config.endpoints.empty()) return fail("No update endpoint is configured.");
    for (const auto& endpoint : options.config.endpoints)
        if (!has_allowed_scheme(endpoint, options.allow_plain_http))
            return fail("The update endpoint must use HTTPS: " + endpoint);
    // Comparing a version with itself fails only when it does not parse, so this is purely a parse
    // check.
    if (!compare_versions(options.current_version, options.current_version))
        return fail("The running version is not a semantic version: " + options.current_version);
    // The decoded key file is stored, not the base64 text, so verify does not decode it again.
    auto state = std::make_shared<ServiceState>(ServiceState{std::move(options), std::move(*key_file)});
    return std::shared_ptr<UpdaterService>(std::make_shared<CurlUpdaterService>(std::move(state)));
}

} // namespace platform
