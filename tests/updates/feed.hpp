#pragma once
// A release feed on 127.0.0.1 for the update tests, and a minisign key made at test time.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <platform/json.hpp>
#include <platform/updater.hpp>

namespace httplib {
class Server;
}

namespace nalvo::test {

using Bytes = std::vector<std::uint8_t>;

// A minisign key pair made with the minisign tool; signs with it too.
class TestSigner {
public:
    explicit TestSigner(const std::filesystem::path& dir);
    // Base64 of the public key file: the form the updater is configured with.
    std::string public_key_base64() const;
    // Base64 of the signature file, as the manifest carries it. legacy: the "Ed" form.
    std::string sign(const Bytes& bytes, bool legacy = false) const;

private:
    std::filesystem::path dir_;
};

// How the feed answers. Set before the requests that should see it.
struct FeedConfig {
    int manifest_status = 200;
    std::string manifest;  // body of /stable/latest.json
    int package_status = 200;
    Bytes package;
    bool chunked = false;  // no Content-Length; the package comes in chunks
    std::size_t chunk_size = 64;
    // Runs on the server before each chunk after the first, with the chunk's offset: a test
    // holds the next chunk there until the client has taken the last.
    std::function<void(std::size_t offset)> before_chunk;
    bool hold_package = false;  // the package waits (at most 10 s) for release_package()
    bool hold_manifest = false;  // so does the manifest
    bool manifest_chunked = false;  // the manifest without Content-Length, in 64-byte chunks
    // Announces this Content-Length for the package (or the manifest) but sends only its bytes,
    // then closes the connection: a body cut short, or one announced over a limit.
    std::optional<std::uint64_t> announced_package;
    std::optional<std::uint64_t> announced_manifest;
};

// A certificate authority and a certificate for 127.0.0.1 that it signed, made with openssl.
struct TestCa {
    explicit TestCa(const std::filesystem::path& dir);
    std::filesystem::path ca;    // the authority's certificate (PEM)
    std::filesystem::path cert;  // the server's certificate and key
    std::filesystem::path key;
};

class FeedServer {
public:
    FeedServer();
    // Serves HTTPS with the authority's server certificate.
    explicit FeedServer(const TestCa& tls);
    ~FeedServer();
    void configure(FeedConfig config);
    void release_package();
    std::string url(const std::string& path) const;
    int package_requests() const;

private:
    std::unique_ptr<httplib::Server> server_;
    std::thread thread_;
    void serve();
    int port_ = 0;
    bool tls_ = false;
    mutable std::mutex mutex_;
    std::condition_variable released_;
    bool release_ = false;
    int package_requests_ = 0;
    FeedConfig config_;
};

// A manifest of one release for this platform.
platform::Json release_manifest(const std::string& version, const std::string& package_url,
                                const std::string& signature, std::optional<std::string> notes = "Fixes");

Bytes to_bytes(const std::string& text);
Bytes read_file(const std::filesystem::path& path);

} // namespace nalvo::test
