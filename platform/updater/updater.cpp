// The signed-update service over libcurl: the feed's manifest, the package download and the
// installer start.
#include <cerrno>
#include <cstring>
#include <fstream>
#include <mutex>

#include <curl/curl.h>
#include <spawn.h>
#include <sys/stat.h>

#include <platform/files.hpp>
#include <platform/updater.hpp>

extern char** environ;

namespace platform {

namespace {

constexpr std::size_t kMaxManifestBytes = 1u << 20;
// The package is held in memory while it is verified (UpdaterOptions::package_limit, 1 GiB):
// a feed cannot make it grow unbounded.

void ensure_curl() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct Response {
    long status = 0;
    std::vector<std::uint8_t> body;
};

struct Transfer {
    CURL* curl = nullptr;
    std::size_t limit = 0;
    const DownloadProgress* progress = nullptr;
    Response response;
    bool rejected_status = false;
    bool too_large = false;
};

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* raw) {
    auto* transfer = static_cast<Transfer*>(raw);
    std::size_t length = size * count;
    long status = 0;
    curl_easy_getinfo(transfer->curl, CURLINFO_RESPONSE_CODE, &status);
    // The body of a failed response is not the package; it is neither kept nor reported.
    if (status < 200 || status > 299) {
        transfer->rejected_status = true;
        transfer->response.status = status;
        return 0;
    }
    curl_off_t announced = -1;
    curl_easy_getinfo(transfer->curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced);
    auto& body = transfer->response.body;
    if (body.size() + length > transfer->limit ||
        (announced >= 0 && static_cast<std::uint64_t>(announced) > transfer->limit)) {
        transfer->too_large = true;
        return 0;
    }
    // One allocation for an announced body instead of repeated growth.
    if (body.empty() && announced > 0) body.reserve(static_cast<std::size_t>(announced));
    body.insert(body.end(), data, data + length);
    if (transfer->progress && *transfer->progress) {
        std::optional<std::uint64_t> total;
        if (announced >= 0) total = static_cast<std::uint64_t>(announced);
        (*transfer->progress)(length, total);
    }
    return length;
}

bool has_allowed_scheme(std::string_view url, bool allow_http) {
    return url.starts_with("https://") || (allow_http && url.starts_with("http://"));
}

class CurlUpdater;

struct ServiceState {
    UpdaterOptions options;
    std::string public_key_file;
};

class CurlUpdater final : public Updater {
public:
    CurlUpdater(std::shared_ptr<const ServiceState> state, std::chrono::milliseconds timeout)
        : state_(std::move(state)), timeout_(timeout) {}

    Result<std::optional<UpdateRecord>> check() override {
        std::string last_error = "no update endpoint is configured";
        for (const auto& endpoint : state_->options.config.endpoints) {
            auto response = get(endpoint, "application/json", kMaxManifestBytes, nullptr);
            if (!response) {
                last_error = response.error();
                continue;
            }
            if (response->status == 204) return std::nullopt;
            if (response->status < 200 || response->status > 299) {
                last_error = "Update check failed with status: " + std::to_string(response->status) + " " +
                             std::string(http_reason_phrase(response->status));
                continue;
            }
            // The feed is outside input: the strict reader bounds its depth and reads a
            // manifest with many members in linear time.
            auto manifest = parse_json_strict(
                std::string_view(reinterpret_cast<const char*>(response->body.data()), response->body.size()));
            if (!manifest) return fail("The release manifest is not valid JSON.");
            return evaluate(*manifest);
        }
        return fail(last_error);
    }

    Result<std::optional<UpdateRecord>> evaluate(const Json& manifest) const override {
        if (!manifest.is_object()) return fail("The release manifest is not a JSON object.");
        auto version = manifest.find("version");
        if (version == manifest.end() || !version->is_string())
            return fail("The release manifest has no version.");
        auto order = compare_versions(version->get<std::string>(), state_->options.current_version);
        if (!order) return fail("The release manifest's version is not a semantic version.");
        if (*order <= 0) return std::nullopt;

        auto platforms = manifest.find("platforms");
        if (platforms == manifest.end() || !platforms->is_object())
            return fail("The release manifest lists no platforms.");
        auto entry = platforms->find(state_->options.target);
        if (entry == platforms->end() || !entry->is_object())
            return fail("The release has no package for " + state_->options.target + ".");
        auto url = entry->find("url");
        auto signature = entry->find("signature");
        if (url == entry->end() || !url->is_string() || signature == entry->end() || !signature->is_string())
            return fail("The release's package for " + state_->options.target + " has no url or signature.");
        if (!has_allowed_scheme(url->get<std::string>(), state_->options.allow_plain_http))
            return fail("The release's package is not served over HTTPS.");

        UpdateRecord record;
        record.version = version->get<std::string>();
        if (auto notes = manifest.find("notes"); notes != manifest.end() && notes->is_string())
            record.notes = notes->get<std::string>();
        record.manifest = manifest;
        record.url = url->get<std::string>();
        record.signature = signature->get<std::string>();
        return record;
    }

    Result<std::vector<std::uint8_t>> download(const UpdateRecord& record, const DownloadProgress& progress) override {
        auto response = NALVO_TRY(get(record.url, "application/octet-stream", state_->options.package_limit, &progress));
        if (response.status < 200 || response.status > 299)
            return fail("Download request failed with status: " + std::to_string(response.status) + " " +
                        std::string(http_reason_phrase(response.status)));
        NALVO_TRY(verify(record, response.body));
        return std::move(response.body);
    }

    Status verify(const UpdateRecord& record, const std::vector<std::uint8_t>& bytes) const override {
        auto signature = decode_base64(record.signature);
        if (!signature) return fail("The update signature is not valid base64.");
        return verify_minisign(state_->public_key_file, *signature, bytes);
    }

    Status install(const UpdateRecord& record, const std::vector<std::uint8_t>& bytes) override {
        NALVO_TRY(verify(record, bytes));
        const auto& dir = state_->options.installer_dir;
        if (dir.empty()) return fail("No folder is configured for the update installer.");
        std::error_code error;
        std::filesystem::create_directories(dir, error);
        if (error) return fail(error.message());
        auto path = dir / "nalvo-update-installer";
        std::string_view program_bytes(reinterpret_cast<const char*>(bytes.data()), bytes.size());
        if (auto written = replace_file(path, program_bytes, {.mode = 0700}); !written)
            return fail("Could not write the update installer: " + written.error());

        // The installer runs by itself, without a shell, in a session of its own so that it
        // outlives this process.
        posix_spawnattr_t attributes;
        posix_spawnattr_init(&attributes);
        posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID);
        std::string program = path.string();
        char* argv[] = {program.data(), nullptr};
        pid_t child = 0;
        int spawned = posix_spawn(&child, program.c_str(), nullptr, &attributes, argv, environ);
        posix_spawnattr_destroy(&attributes);
        if (spawned != 0) return fail("Could not start the update installer: " + std::string(std::strerror(spawned)));
        if (state_->options.exit_process) state_->options.exit_process(0);
        return ok();
    }

private:
    Result<Response> get(const std::string& url, const char* accept, std::size_t limit, const DownloadProgress* progress) {
        bool allow_http = state_->options.allow_plain_http;
        if (!has_allowed_scheme(url, allow_http)) return fail("Refusing a non-HTTPS address: " + url);
        ensure_curl();
        std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), &curl_easy_cleanup);
        if (!curl) return fail("Could not start an HTTP request.");
        Transfer transfer;
        transfer.curl = curl.get();
        transfer.limit = limit;
        transfer.progress = progress;
        char error_text[CURL_ERROR_SIZE] = {};
        std::string accept_header = std::string("Accept: ") + accept;
        std::string agent = "Nalvo/" + state_->options.current_version;
        std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers(
            curl_slist_append(nullptr, accept_header.c_str()), &curl_slist_free_all);
        const char* protocols = allow_http ? "http,https" : "https";
        CURL* handle = curl.get();
        curl_easy_setopt(handle, CURLOPT_URL, url.c_str());
        curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, protocols);
        curl_easy_setopt(handle, CURLOPT_REDIR_PROTOCOLS_STR, protocols);
        curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 1L);
        curl_easy_setopt(handle, CURLOPT_MAXREDIRS, 5L);
        curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(handle, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout_.count()));
        curl_easy_setopt(handle, CURLOPT_HTTPHEADER, headers.get());
        curl_easy_setopt(handle, CURLOPT_USERAGENT, agent.c_str());
        curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, error_text);
        curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, &on_body);
        curl_easy_setopt(handle, CURLOPT_WRITEDATA, &transfer);
        if (state_->options.ca_file) curl_easy_setopt(handle, CURLOPT_CAINFO, state_->options.ca_file->c_str());
        CURLcode code = curl_easy_perform(handle);
        if (transfer.rejected_status) {
            transfer.response.body.clear();
            return std::move(transfer.response);
        }
        if (transfer.too_large) return fail("The response from " + url + " is too large.");
        if (code != CURLE_OK)
            return fail("error sending request for url (" + url + "): " +
                        (error_text[0] ? std::string(error_text) : std::string(curl_easy_strerror(code))));
        curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &transfer.response.status);
        return std::move(transfer.response);
    }

    std::shared_ptr<const ServiceState> state_;
    std::chrono::milliseconds timeout_;
};

class CurlUpdaterService final : public UpdaterService {
public:
    explicit CurlUpdaterService(std::shared_ptr<const ServiceState> state) : state_(std::move(state)) {}
    Result<std::unique_ptr<Updater>> build(std::chrono::milliseconds request_timeout) override {
        if (request_timeout.count() <= 0) return fail("the update request time-out must be positive");
        return std::unique_ptr<Updater>(std::make_unique<CurlUpdater>(state_, request_timeout));
    }

private:
    std::shared_ptr<const ServiceState> state_;
};

} // namespace

Result<std::shared_ptr<UpdaterService>> make_updater_service(UpdaterOptions options) {
    auto key_file = decode_base64(options.config.pubkey);
    if (!key_file) return fail("The update public key is not valid base64.");
    // A key that cannot verify anything would otherwise only show up at the first download.
    NALVO_TRY(check_minisign_public_key(*key_file));
    if (options.config.endpoints.empty()) return fail("No update endpoint is configured.");
    for (const auto& endpoint : options.config.endpoints)
        if (!has_allowed_scheme(endpoint, options.allow_plain_http))
            return fail("The update endpoint must use HTTPS: " + endpoint);
    if (!compare_versions(options.current_version, options.current_version))
        return fail("The running version is not a semantic version: " + options.current_version);
    auto state = std::make_shared<ServiceState>(ServiceState{std::move(options), std::move(*key_file)});
    return std::shared_ptr<UpdaterService>(std::make_shared<CurlUpdaterService>(std::move(state)));
}

} // namespace platform
