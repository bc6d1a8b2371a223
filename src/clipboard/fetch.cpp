/*
 * Fetches one URL with libcurl and hands back its body only when the final response is an image of
 * bounded size. fetch_clipboard_image_body parses the address, builds a handle and starts it on
 * the shared HTTP client, then returns at once. curl calls on_header for every header line of
 * every response in a redirect chain, so the Exchange ends up with the last response's reason and
 * content type. The first body chunk runs check_response; a failed check or too large a body stops
 * the transfer. The completion then turns the curl code and the Exchange into one Result, and
 * fetch_clipboard_image waits for it and converts the body to PNG.
 */
#include "clipboard/fetch.hpp"

#include <platform/net/curl_module.hpp>

#include <memory>
#include <mutex>

#include <platform/net/http_client.hpp>
#include <platform/url.hpp>

#include "clipboard/image_codec.hpp"

namespace nalvo::clipboard {

namespace curl = platform::net::curl;

namespace {

// Lower-cases ASCII letters only; every other byte, including non-ASCII ones, passes through
// unchanged.
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }

// State shared by the header callback, the body callback and the completion; curl holds its
// address, so it must not move while the transfer runs.
struct Exchange {
    CURL* curl = nullptr;
    std::string body;
    std::string content_type;
    bool has_content_type = false;
    std::string reason;
    bool checked = false;
    std::string failure;  // set when the shell's own check stopped the transfer
    std::string url;
};

// Header lines arrive with their CR LF, so the end is stripped of line breaks as well as blanks,
// and the start of blanks only.
std::string trim_header_value(std::string_view value) {
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() &&
           (value.back() == '\r' || value.back() == '\n' || value.back() == ' ' || value.back() == '\t'))
        value.remove_suffix(1);
    return std::string(value);
}

// Called once per header line, status lines included; returning the full length lets curl go on.
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
    auto* exchange = static_cast<Exchange*>(user);
    std::string_view line(data, size * count);
    if (line.starts_with("HTTP/")) {
        // A new response in the chain: only the final one's headers count.
        exchange->has_content_type = false;
        exchange->content_type.clear();
        // For "HTTP/1.1 404 Not Found", the text after the second space gives the reason "Not
        // Found"; a status line with no second space, such as "HTTP/2 200", gives an empty reason.
        auto space = line.find(' ');
        auto second = space == std::string_view::npos ? space : line.find(' ', space + 1);
        exchange->reason = second == std::string_view::npos ? "" : trim_header_value(line.substr(second + 1));
        return size * count;
    }
    auto colon = line.find(':');
    // Only a name of exactly 12 characters, the length of "content-type", can match, and the name
    // is compared case-insensitively.
    if (colon != std::string_view::npos && colon == 12) {
        std::string name;
        for (char c : line.substr(0, colon)) name += lower(c);
        if (name == "content-type") {
            exchange->content_type = trim_header_value(line.substr(colon + 1));
            exchange->has_content_type = true;
        }
    }
    return size * count;
}

// The status and media-type checks, in that order, once the final headers are in.
platform::Status check_response(Exchange& exchange) {
    // A 404 with reason "Not Found" fails as "HTTP status client error (404 Not Found) for url
    // (…)"; 500 to 599 count as server errors.
    long status = 0;
    curl::getinfo(exchange.curl, CURLINFO_RESPONSE_CODE, &status);
    if (status >= 400 && status <= 599) {
        std::string kind = status < 500 ? "client" : "server";
        std::string code = std::to_string(status) + (exchange.reason.empty() ? "" : " " + exchange.reason);
        return platform::fail("HTTP status " + kind + " error (" + code + ") for url (" + exchange.url + ")");
    }
    // A missing header fails the same way as a type outside image/, and so does a value with
    // control bytes, because media_type then returns an empty string.
    if (!exchange.has_content_type || !media_type(exchange.content_type).starts_with("image/"))
        return platform::fail(kNotAnImage);
    return platform::ok();
}

// Returning 0 instead of the chunk's length makes curl stop the transfer with a write error;
// outcome then reports the recorded failure instead of curl's code.
std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
    auto* exchange = static_cast<Exchange*>(user);
    std::size_t length = size * count;
    if (!exchange->checked) {
        exchange->checked = true;
        if (auto checked = check_response(*exchange); !checked) {
            exchange->failure = checked.error();
            return 0;
        }
    }
    // Checked before appending, so the body never grows past kMaxFetchBody.
    if (exchange->body.size() + length > kMaxFetchBody) {
        exchange->failure = kFetchTooLarge;
        return 0;
    }
    exchange->body.append(data, length);
    return length;
}

} // namespace

// "Image/PNG; charset=x" gives "image/png"; the text is not trimmed, so blanks before the ";"
// stay.
std::string media_type(std::string_view content_type) {
    for (char c : content_type) {
        auto byte = static_cast<unsigned char>(c);
        if (byte != '\t' && (byte < 32 || byte > 126)) return "";
    }
    std::string out;
    for (char c : content_type.substr(0, content_type.find(';'))) out += lower(c);
    return out;
}

namespace {

// One fetch: the handle, its error text and what the callbacks collected, alive until the
// completion has run.
struct ImageFetch {
    // The handle is freed with easy_cleanup when the ImageFetch is destroyed.
    std::unique_ptr<CURL, decltype(&curl::easy_cleanup)> curl{nullptr, curl::easy_cleanup};
    char error_text[CURL_ERROR_SIZE] = {0};
    Exchange exchange;
    FetchBodyDone done;

    // A check failure from the callbacks takes precedence over curl's code, and curl's own error
    // text over its generic message for the code.
    platform::Result<std::string> outcome(CURLcode code) {
        if (!exchange.failure.empty()) return platform::fail(exchange.failure);
        if (code != CURLE_OK)
            return platform::fail(error_text[0] ? std::string(error_text) : curl::easy_strerror(code));
        // A response with an empty body never reaches on_body, so its status and type are checked
        // here.
        if (!exchange.checked) NALVO_TRY(check_response(exchange));
        return std::move(exchange.body);
    }
};

} // namespace

// The failures before the transfer starts call done on the calling thread, before this function
// returns.
void fetch_clipboard_image_body(platform::net::HttpClient& client, const std::string& url, const FetchOptions& options,
                                FetchBodyDone done) {
    // Parsed as the page's browser parses it; the client gets the serialization.
    auto parsed = parse_web_url(url);
    if (!parsed) return done(platform::fail(parsed.error()));

    constexpr const char* kNoClient = "failed to build the HTTP client";
    if (!platform::net::curl_ready()) return done(platform::fail(kNoClient));

    // The completion lambda holds this pointer, so the handle, the error buffer and the Exchange,
    // whose addresses curl keeps, live until the completion has run.
    auto fetch = std::make_shared<ImageFetch>();
    auto& exchange = fetch->exchange;
    exchange.url = parsed->request_target();

    fetch->curl.reset(curl::easy_init());
    if (!fetch->curl) return done(platform::fail(kNoClient));
    CURL* curl = fetch->curl.get();
    exchange.curl = curl;
    curl::setopt(curl, CURLOPT_URL, exchange.url.c_str());
    curl::setopt(curl, CURLOPT_ERRORBUFFER, fetch->error_text);
    // Keeps libcurl from using signals, which matters when transfers run on a thread other than
    // the main one.
    curl::setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl::setopt(curl, CURLOPT_PATH_AS_IS, 1L);  // the path is resolved already
    // Both the first request and every redirect are limited to HTTP and HTTPS.
    curl::setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    curl::setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl::setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
    curl::setopt(curl, CURLOPT_MAXREDIRS, options.max_redirects);
    curl::setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(options.timeout.count()));
    curl::setopt(curl, CURLOPT_HEADERFUNCTION, on_header);
    curl::setopt(curl, CURLOPT_HEADERDATA, &exchange);
    curl::setopt(curl, CURLOPT_WRITEFUNCTION, on_body);
    curl::setopt(curl, CURLOPT_WRITEDATA, &exchange);
    fetch->done = std::move(done);
    client.start(curl, [fetch](CURLcode code) {
        // done is moved out of fetch before it is called, so the fetch no longer holds the
        // callback once it runs.
        auto callback = std::move(fetch->done);
        callback(fetch->outcome(code));
    });
}

platform::Result<FileData> clipboard_image_file(const std::string& body) {
    auto png = NALVO_TRY(decode_image_to_png(body));
    return FileData{"image.png", "image/png", platform::base64_encode(png)};
}

// Blocks until done has run; the PNG conversion happens on this thread, not on the network thread.
platform::Result<FileData> fetch_clipboard_image(const std::string& url, const FetchOptions& options) {
    auto body = NALVO_TRY(platform::net::wait_for<platform::Result<std::string>>([&](FetchBodyDone done) {
        fetch_clipboard_image_body(platform::net::HttpClient::shared(), url, options, std::move(done));
    }));
    return clipboard_image_file(body);
}

} // namespace nalvo::clipboard
