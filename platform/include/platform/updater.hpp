#pragma once
// The signed-update service: checks a release feed, downloads a release's package with
// progress, verifies it against a minisign signature of the configured key, and runs the
// package's installer. Shared by both desktops; it needs no window.
//
// Thread safety: an Updater is used by one task at a time; the service may build updaters
// from any thread.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <platform/context.hpp>
#include <platform/json.hpp>
#include <platform/net/http_client.hpp>
#include <platform/result.hpp>

namespace platform {

// A release that a check or an evaluation found newer than the running version.
struct UpdateRecord {
    std::string version;
    std::optional<std::string> notes;
    Json manifest;          // the release manifest as the feed gave it
    std::string url;        // the package for this platform
    std::string signature;  // base64 of the package's minisign signature file
};

// Where the service is built from. The transport knobs are for tests: a release build leaves
// them at their defaults, so the feed and the package are fetched over verified HTTPS only.
struct UpdaterOptions {
    UpdaterConfig config;                // endpoints and the base64 minisign public key file
    std::string current_version;         // the running version (semantic)
    std::string target = "linux-x86_64"; // the manifest's platform key
    std::filesystem::path installer_dir; // where the package is written before it runs
    bool allow_plain_http = false;       // test feeds on 127.0.0.1
    std::optional<std::filesystem::path> ca_file;  // test certificate authority
    // The most package bytes held in memory; tests lower it to stream past it quickly.
    std::size_t package_limit = std::size_t{1} << 30;
    // Ends the process once the installer has started (the desktop's exit; never returns on a
    // real desktop).
    std::function<void(int)> exit_process;
};

// Chunk length and the announced total (Content-Length), for each received chunk.
using DownloadProgress = std::function<void(std::size_t chunk, std::optional<std::uint64_t> total)>;

class Updater {
public:
    using CheckDone = std::function<void(Result<std::optional<UpdateRecord>>)>;
    using DownloadDone = std::function<void(Result<std::vector<std::uint8_t>>)>;

    virtual ~Updater() = default;
    // Fetches the manifest from the feed: nothing when it offers nothing newer. The requests
    // run on the client's network thread, and done is called there; the updater itself may go
    // before that.
    virtual void check_async(net::HttpClient& client, CheckDone done) = 0;
    // The same decision for a manifest the caller already holds.
    virtual Result<std::optional<UpdateRecord>> evaluate(const Json& manifest) const = 0;
    // One GET of the package; done runs on the network thread with bytes that are NOT yet
    // verified: checking the signature is heavy, so the caller runs verify off that thread.
    virtual void download_async(net::HttpClient& client, const UpdateRecord& record, DownloadProgress progress,
                                DownloadDone done) = 0;
    virtual Status verify(const UpdateRecord& record, const std::vector<std::uint8_t>& bytes) const = 0;
    // Verifies, starts the package as the installer (no shell), runs started once the
    // installer's process exists and ends this process with 0. Returns only on a failure, when
    // no installer has started, or where ending the process returns (the headless desktop).
    virtual Status install(const UpdateRecord& record, const std::vector<std::uint8_t>& bytes,
                           const std::function<void()>& started) = 0;

    // The check, waited for.
    Result<std::optional<UpdateRecord>> check() {
        return net::wait_for<Result<std::optional<UpdateRecord>>>(
            [this](CheckDone done) { check_async(net::HttpClient::shared(), std::move(done)); });
    }
    // The download, waited for; the bytes are returned only after their signature verified.
    Result<std::vector<std::uint8_t>> download(const UpdateRecord& record, const DownloadProgress& progress) {
        auto bytes = NALVO_TRY(net::wait_for<Result<std::vector<std::uint8_t>>>(
            [&](DownloadDone done) { download_async(net::HttpClient::shared(), record, progress, std::move(done)); }));
        NALVO_TRY(verify(record, bytes));
        return bytes;
    }
};

class UpdaterService {
public:
    virtual ~UpdaterService() = default;
    // A fresh updater whose every request has this total time-out.
    virtual Result<std::unique_ptr<Updater>> build(std::chrono::milliseconds request_timeout) = 0;
};

// The curl and libsodium implementation. Fails when the key or an endpoint is unusable.
Result<std::shared_ptr<UpdaterService>> make_updater_service(UpdaterOptions options);

// ---- pieces, exposed for tests ----

// Verifies a minisign signature ("Ed" or prehashed "ED") and its trusted comment.
// public_key_file and signature_file are the texts of the two minisign files.
Status verify_minisign(std::string_view public_key_file, std::string_view signature_file,
                       std::span<const std::uint8_t> message);
Status check_minisign_public_key(std::string_view public_key_file);
// Standard base64 ("A-Za-z0-9+/" with padding); none when the text is not.
std::optional<std::string> decode_base64(std::string_view text);
// Semantic version order; none when either is not a version. A leading "v" is accepted.
std::optional<int> compare_versions(std::string_view a, std::string_view b);
// "Not Found" for 404; "<unknown status code>" for a number without a standard phrase.
std::string_view http_reason_phrase(long status);

} // namespace platform
