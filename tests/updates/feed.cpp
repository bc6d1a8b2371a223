/*
 * Test fixtures for the updater. TestSigner and TestCa make keys and certificates with the
 * minisign and openssl tools through run, which throws unless the command exits normally with
 * status zero. FeedServer serves a manifest route and a package route from a background thread.
 * Each request reads config_ under mutex_, so configure affects only requests that start
 * afterwards, and the hold flags park a handler on released_ until release_package is called or
 * ten seconds pass. release_manifest builds the JSON that the updater reads from the manifest
 * route.
 */
#include "updates/feed.hpp"

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>

#include "support/file_bytes.hpp"
#include <httplib.h>
#include <sys/wait.h>

namespace nalvo::test {

namespace fs = std::filesystem;

namespace {

// Standard padded Base64. Each full 3-byte group yields four characters from 6-bit slices at
// shifts 18, 12, 6 and 0; one leftover byte yields two characters and "==", and two leftover bytes
// yield three characters and "=". Example: 4 input bytes give 8 characters, the last two being
// "==".
std::string base64(const std::string& bytes) {
    static const char* table = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    std::size_t i = 0;
    for (; i + 2 < bytes.size(); i += 3) {
        unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                     static_cast<unsigned char>(bytes[i + 2]);
        for (int s = 18; s >= 0; s -= 6) out += table[(v >> s) & 63];
    }
    if (i + 1 == bytes.size()) {
        unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
        out += table[(v >> 18) & 63];
        out += table[(v >> 12) & 63];
        out += "==";
    } else if (i + 2 == bytes.size()) {
        unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8);
        out += table[(v >> 18) & 63];
        out += table[(v >> 12) & 63];
        out += table[(v >> 6) & 63];
        out += '=';
    }
    return out;
}

using test_support::file_bytes;

// std::system gives -1 when no shell could run; any other result is a wait status, so a command
// killed by a signal throws just as a nonzero exit does.
void run(const std::string& command) {
    int status = std::system(command.c_str());
    if (status == -1 || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        throw std::runtime_error("command failed: " + command);
}

} // namespace

Bytes to_bytes(const std::string& text) { return Bytes(text.begin(), text.end()); }

Bytes read_file(const fs::path& path) { return to_bytes(file_bytes(path)); }

TestSigner::TestSigner(const fs::path& dir) : dir_(dir) {
    fs::create_directories(dir_);
    // -W makes a key without a password, so sign never prompts, and -f overwrites a key already in
    // the folder.
    run("minisign -G -W -f -p '" + (dir_ / "key.pub").string() + "' -s '" + (dir_ / "key.sec").string() +
        "' >/dev/null 2>&1");
}

std::string TestSigner::public_key_base64() const { return base64(file_bytes(dir_ / "key.pub")); }

std::string TestSigner::sign(const Bytes& bytes, bool legacy) const {
    auto file = dir_ / "package";
    {
        std::ofstream out(file, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    }
    run(std::string("minisign -S ") + (legacy ? "-l " : "") + "-s '" + (dir_ / "key.sec").string() + "' -m '" +
        file.string() + "' -x '" + (dir_ / "package.minisig").string() + "' >/dev/null 2>&1 </dev/null");
    return base64(file_bytes(dir_ / "package.minisig"));
}

namespace {

// A body announced with a length of its own: only the bytes there are are sent, then the
// connection closes.
void send_announced(httplib::Response& response, const std::string& body, std::uint64_t announced, const char* type) {
    // The declared length may exceed the body. The provider writes everything from offset onward
    // in one call and returns false once the bytes are used up, which ends the response early, so
    // the client gets fewer bytes than announced. The shared_ptr keeps the body alive after this
    // function returns, for as long as the server calls the lambda.
    auto bytes = std::make_shared<std::string>(body);
    response.set_content_provider(static_cast<std::size_t>(announced), type,
                                  [bytes](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                      if (offset >= bytes->size()) return false;
                                      sink.write(bytes->data() + offset, bytes->size() - offset);
                                      return true;
                                  });
}

void send_chunked(httplib::Response& response, const std::string& body, std::size_t chunk_size,
                  const std::function<void(std::size_t)>& before_chunk, const char* type) {
    auto bytes = std::make_shared<std::string>(body);
    // Sends at most chunk_size bytes per call and calls done once offset reaches the end. Example:
    // 250 bytes in chunks of 100 go out at offsets 0, 100 and 200 (100, 100 and 50 bytes), with
    // before_chunk called at 100 and 200.
    response.set_chunked_content_provider(
        type, [bytes, chunk_size, before_chunk](std::size_t offset, httplib::DataSink& sink) {
            if (offset >= bytes->size()) {
                sink.done();
                return true;
            }
            if (offset > 0 && before_chunk) before_chunk(offset);
            sink.write(bytes->data() + offset, std::min(chunk_size, bytes->size() - offset));
            return true;
        });
}

} // namespace

TestCa::TestCa(const fs::path& dir) : ca(dir / "ca.pem"), cert(dir / "server.pem"), key(dir / "server.key") {
    fs::create_directories(dir);
    const auto d = "'" + dir.string() + "/";
    const std::string ec = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
    run("openssl req -x509" + ec + " -keyout " + d + "ca.key' -out " + d + "ca.pem' -days 2 -subj '/CN=Nalvo Test CA'" +
        " -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign >/dev/null 2>&1");
    run("openssl req" + ec + " -keyout " + d + "server.key' -out " + d +
        "server.csr' -subj /CN=127.0.0.1 >/dev/null 2>&1");
    {
        std::ofstream ext(dir / "server.ext");
        ext << "subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n";
    }
    run("openssl x509 -req -in " + d + "server.csr' -CA " + d + "ca.pem' -CAkey " + d +
        "ca.key' -CAcreateserial -out " + d + "server.pem' -days 2 -extfile " + d + "server.ext' >/dev/null 2>&1");
}

FeedServer::FeedServer() : server_(std::make_unique<httplib::Server>()) { serve(); }

FeedServer::FeedServer(const TestCa& tls)
    : server_(std::make_unique<httplib::SSLServer>(tls.cert.c_str(), tls.key.c_str())), tls_(true) {
    if (!server_->is_valid()) throw std::runtime_error("the HTTPS feed could not load its certificate");
    serve();
}

void FeedServer::serve() {
    // One request a connection: a connection the client keeps open would hold the server's stop
    // for the whole keep-alive time.
    server_->set_keep_alive_max_count(1);
    server_->Get("/stable/latest.json", [this](const httplib::Request&, httplib::Response& response) {
        std::unique_lock lock(mutex_);
        // The predicate returns at once when release_package already ran. Unlike the package
        // route, this handler keeps mutex_ while it builds the response.
        if (config_.hold_manifest) released_.wait_for(lock, std::chrono::seconds(10), [this] { return release_; });
        response.status = config_.manifest_status;
        if (config_.announced_manifest)
            send_announced(response, config_.manifest, *config_.announced_manifest, "application/json");
        else if (config_.manifest_chunked)
            send_chunked(response, config_.manifest, 64 * 1024, nullptr, "application/json");
        else response.set_content(config_.manifest, "application/json");
    });
    server_->Get("/package", [this](const httplib::Request&, httplib::Response& response) {
        // Counts the request before any hold, copies the configuration, and leaves the lock before
        // sending. A before_chunk that waits on the test therefore does not block configure or
        // release_package.
        FeedConfig config;
        {
            std::unique_lock lock(mutex_);
            ++package_requests_;
            config = config_;
            if (config.hold_package) released_.wait_for(lock, std::chrono::seconds(10), [this] { return release_; });
        }
        response.status = config.package_status;
        if (config.package_status != 200) {
            response.set_content("missing", "text/plain");
            return;
        }
        const std::string body(config.package.begin(), config.package.end());
        if (config.announced_package)
            send_announced(response, body, *config.announced_package, "application/octet-stream");
        else if (config.chunked)
            send_chunked(response, body, config.chunk_size, config.before_chunk, "application/octet-stream");
        else response.set_content(body, "application/octet-stream");
    });
    port_ = server_->bind_to_any_port("127.0.0.1");
    if (port_ <= 0) throw std::runtime_error("the feed server could not bind");
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    for (int i = 0; i < 500 && !server_->is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

FeedServer::~FeedServer() {
    // Releasing first wakes any held handler, so stop does not wait out its ten seconds; the join
    // then ends the listening thread.
    release_package();
    server_->stop();
    thread_.join();
}

void FeedServer::configure(FeedConfig config) {
    std::lock_guard lock(mutex_);
    config_ = std::move(config);
    // Each configuration re-arms the holds, so a release given before configure does not let the
    // new configuration's held requests through.
    release_ = false;
}

void FeedServer::release_package() {
    std::lock_guard lock(mutex_);
    release_ = true;
    released_.notify_all();
}

std::string FeedServer::url(const std::string& path) const {
    return (tls_ ? "https://127.0.0.1:" : "http://127.0.0.1:") + std::to_string(port_) + path;
}

int FeedServer::package_requests() const {
    std::lock_guard lock(mutex_);
    return package_requests_;
}

platform::Json release_manifest(const std::string& version, const std::string& package_url,
                                const std::string& signature, std::optional<std::string> notes) {
    platform::Json manifest = platform::Json::object();
    manifest["version"] = version;
    if (notes) manifest["notes"] = *notes;
    manifest["pub_date"] = "2026-12-01T00:00:00Z";
    manifest["platforms"]["linux-x86_64"] = {{"url", package_url}, {"signature", signature}};
    return manifest;
}

} // namespace nalvo::test
