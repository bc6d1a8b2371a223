/*
 * Downloads one attachment over HTTP or HTTPS with libcurl, following redirects itself and
 * enforcing a size limit and an overall deadline. validate_attachment_url accepts only http and
 * https URLs without credentials and returns curl's normalised form. fetch_attachment_async builds
 * a shared AttachmentFetch whose request() configures one easy handle and starts it on the
 * HttpClient. The header and body callbacks fill a Transfer and abort early on a redirect, an
 * error status or an oversized body, and completed() turns that into the next request or a final
 * result. fetch_attachment waits on the same path.
 */
#include "downloads/remote_fetch.hpp"

#include <memory>
#include <mutex>

#include <platform/net/curl_module.hpp>

#include <platform/net/http_client.hpp>

namespace nalvo::downloads {

namespace curl = platform::net::curl;

using platform::net::curl_ready;

namespace {

constexpr const char* kInvalidUrl = "Invalid attachment URL";
constexpr const char* kUnsupportedScheme = "Only HTTP or HTTPS attachment URLs are supported";
constexpr const char* kInitFailed = "Could not initialize attachment download";
constexpr const char* kTimedOut = "Attachment download timed out. Check your connection and retry.";
constexpr const char* kUnreachable = "Could not reach the attachment server. Check your connection and retry.";
constexpr const char* kTooLarge = "Attachment exceeds the 100 MB opening limit. Download it in your browser instead.";
constexpr const char* kInterrupted = "Attachment download was interrupted. Please retry.";
// With the first URL already counted in the list, four redirects are followed and the fifth is
// refused.
constexpr int kMaxPreviousAddresses = 4;

// Deleters that let unique_ptr release curl URL and easy handles on every return path.
struct UrlFree {
    void operator()(CURLU* url) const { curl::url_cleanup(url); }
};
using UrlHandle = std::unique_ptr<CURLU, UrlFree>;
struct EasyFree {
    void operator()(CURL* easy) const { curl::easy_cleanup(easy); }
};
using EasyHandle = std::unique_ptr<CURL, EasyFree>;

// Copies a URL part into a std::string and frees curl's buffer; a missing part or any error gives
// std::nullopt.
std::optional<std::string> url_part(CURLU* url, CURLUPart part) {
    char* text = nullptr;
    if (curl::url_get(url, part, &text, 0) != CURLUE_OK || !text) return std::nullopt;
    std::string out(text);
    curl::free(text);
    return out;
}

// Only these codes are followed; 300 and 304, for example, end the transfer as a status failure.
bool is_followed_redirect(long code) { return code == 301 || code == 302 || code == 303 || code == 307 || code == 308; }

// One request's progress, filled by the header and body callbacks.
struct Transfer {
    // Why the header or body callback aborted; none means curl ran to its own end.
    enum class Stop { none, redirect, status, too_large };
    CURL* easy = nullptr;
    // Maximum body size in bytes, copied from FetchOptions for each request.
    std::size_t limit = 0;
    long status = 0;
    // Set once the final header block is accepted, so completed() can tell a cut-off body from a
    // failure before any response.
    bool in_body = false;
    Stop stop = Stop::none;
    // The latest Location value; cleared after interim 1xx blocks so it reflects only the final
    // response.
    std::string location;
    platform::Bytes body;
};

// Resolves a possibly relative Location against the current URL by setting both on one CURLU
// handle; any parse failure gives an empty string, which the redirect policy then refuses.
std::string resolve_against(const std::string& base, const std::string& reference) {
    UrlHandle url(curl::url());
    if (!url || curl::url_set(url.get(), CURLUPART_URL, base.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) return {};
    if (curl::url_set(url.get(), CURLUPART_URL, reference.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) return {};
    return url_part(url.get(), CURLUPART_URL).value_or("");
}

// Only text is lower-cased, so prefix must already be lower-case.
bool starts_with_ignoring_case(std::string_view text, std::string_view prefix) {
    if (text.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        char c = text[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != prefix[i]) return false;
    }
    return true;
}

// Called once per header line, including the blank line that ends each block; returning a count
// other than the bytes received makes curl abort the transfer.
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
    auto& transfer = *static_cast<Transfer*>(user);
    std::string_view line(data, size * count);
    if (starts_with_ignoring_case(line, "location:")) {
        // 9 is the length of "location:".
        auto value = line.substr(9);
        while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
        while (!value.empty() && (value.back() == '\r' || value.back() == '\n' || value.back() == ' '))
            value.remove_suffix(1);
        transfer.location = std::string(value);
        return line.size();
    }
    // Header lines other than Location and the blank end-of-block line are accepted unread.
    if (line != "\r\n" && line != "\n") return line.size();
    // The end of one header block: decide before a byte of the body is taken.
    long code = 0;
    curl::getinfo(transfer.easy, CURLINFO_RESPONSE_CODE, &code);
    // An interim block such as 100 Continue is followed by another block, so its Location is
    // discarded and the decision waits.
    if (code >= 100 && code < 200) {
        transfer.location.clear();
        return line.size();
    }
    transfer.status = code;
    // A redirect code without a Location falls through and, being outside 2xx, fails as a status
    // error.
    if (is_followed_redirect(code) && !transfer.location.empty()) {
        transfer.stop = Transfer::Stop::redirect;
        return 0;
    }
    if (code < 200 || code > 299) {
        transfer.stop = Transfer::Stop::status;
        return 0;
    }
    curl_off_t declared = -1;
    // The declared length is checked before any body byte arrives; -1 means none was declared,
    // leaving the limit to on_body.
    if (curl::getinfo(transfer.easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &declared) == CURLE_OK && declared >= 0 &&
        static_cast<std::uint64_t>(declared) > transfer.limit) {
        transfer.stop = Transfer::Stop::too_large;
        return 0;
    }
    // A declared length lets the body grow in place instead of doubling up to 100 MiB.
    if (declared > 0) transfer.body.reserve(static_cast<std::size_t>(declared));
    transfer.in_body = true;
    return line.size();
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
    auto& transfer = *static_cast<Transfer*>(user);
    std::size_t length = size * count;
    // The running total is checked before appending, so the body never exceeds limit: with a
    // 100-byte limit, 90 stored bytes plus a 20-byte chunk abort the transfer.
    if (transfer.body.size() + length > transfer.limit) {
        transfer.stop = Transfer::Stop::too_large;
        return 0;
    }
    transfer.body.insert(transfer.body.end(), data, data + length);
    return length;
}

} // namespace

platform::Result<std::string> validate_attachment_url(const std::string& text) {
    // Nothing is parsed until curl_ready reports the curl functions usable.
    if (!curl_ready()) return platform::fail(kInitFailed);
    UrlHandle url(curl::url());
    if (!url) return platform::fail(kInvalidUrl);
    // CURLU_NON_SUPPORT_SCHEME lets any scheme parse, so an ftp URL reaches the scheme check and
    // gets the scheme message instead of a parse error.
    if (curl::url_set(url.get(), CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
        return platform::fail(kInvalidUrl);
    auto scheme = url_part(url.get(), CURLUPART_SCHEME).value_or("");
    for (auto& c : scheme)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (scheme != "http" && scheme != "https") return platform::fail(kUnsupportedScheme);
    auto user = url_part(url.get(), CURLUPART_USER);
    // A user name or any password is refused with the same scheme message; an empty user part is
    // tolerated.
    if ((user && !user->empty()) || url_part(url.get(), CURLUPART_PASSWORD)) return platform::fail(kUnsupportedScheme);
    auto normalized = url_part(url.get(), CURLUPART_URL);
    if (!normalized) return platform::fail(kInvalidUrl);
    // Later requests use this normalised URL, not the input text.
    return *normalized;
}

platform::Status attachment_redirect_policy(const std::vector<std::string>& previous, const std::string& target) {
    // A redirect target passes the same validation as the first URL, so a jump to another scheme
    // or to a URL with credentials stops the fetch.
    if (previous.size() > kMaxPreviousAddresses || !validate_attachment_url(target))
        return platform::fail(kUnsupportedAttachmentRedirect);
    return platform::ok();
}

std::string status_line(long code) {
    // Reason phrases for the status message shown to the user; codes absent from the table print
    // as unknown.
    static const std::pair<long, const char*> kReasons[] = {{100, "Continue"},
                                                            {101, "Switching Protocols"},
                                                            {102, "Processing"},
                                                            {200, "OK"},
                                                            {201, "Created"},
                                                            {202, "Accepted"},
                                                            {203, "Non Authoritative Information"},
                                                            {204, "No Content"},
                                                            {205, "Reset Content"},
                                                            {206, "Partial Content"},
                                                            {207, "Multi-Status"},
                                                            {208, "Already Reported"},
                                                            {226, "IM Used"},
                                                            {300, "Multiple Choices"},
                                                            {301, "Moved Permanently"},
                                                            {302, "Found"},
                                                            {303, "See Other"},
                                                            {304, "Not Modified"},
                                                            {305, "Use Proxy"},
                                                            {307, "Temporary Redirect"},
                                                            {308, "Permanent Redirect"},
                                                            {400, "Bad Request"},
                                                            {401, "Unauthorized"},
                                                            {402, "Payment Required"},
                                                            {403, "Forbidden"},
                                                            {404, "Not Found"},
                                                            {405, "Method Not Allowed"},
                                                            {406, "Not Acceptable"},
                                                            {407, "Proxy Authentication Required"},
                                                            {408, "Request Timeout"},
                                                            {409, "Conflict"},
                                                            {410, "Gone"},
                                                            {411, "Length Required"},
                                                            {412, "Precondition Failed"},
                                                            {413, "Payload Too Large"},
                                                            {414, "URI Too Long"},
                                                            {415, "Unsupported Media Type"},
                                                            {416, "Range Not Satisfiable"},
                                                            {417, "Expectation Failed"},
                                                            {418, "I'm a teapot"},
                                                            {421, "Misdirected Request"},
                                                            {422, "Unprocessable Entity"},
                                                            {423, "Locked"},
                                                            {424, "Failed Dependency"},
                                                            {426, "Upgrade Required"},
                                                            {428, "Precondition Required"},
                                                            {429, "Too Many Requests"},
                                                            {431, "Request Header Fields Too Large"},
                                                            {451, "Unavailable For Legal Reasons"},
                                                            {500, "Internal Server Error"},
                                                            {501, "Not Implemented"},
                                                            {502, "Bad Gateway"},
                                                            {503, "Service Unavailable"},
                                                            {504, "Gateway Timeout"},
                                                            {505, "HTTP Version Not Supported"},
                                                            {506, "Variant Also Negotiates"},
                                                            {507, "Insufficient Storage"},
                                                            {508, "Loop Detected"},
                                                            {510, "Not Extended"},
                                                            {511, "Network Authentication Required"}};
    // A linear scan over the short table.
    for (const auto& [known, reason] : kReasons)
        if (known == code) return std::to_string(code) + " " + reason;
    return std::to_string(code) + " <unknown status code>";
}

namespace {

// One attachment across its redirects; kept alive by the completion of its current request.
struct AttachmentFetch : std::enable_shared_from_this<AttachmentFetch> {
    // Not owned; the HttpClient must outlive every request started on it.
    platform::net::HttpClient* client = nullptr;
    FetchOptions options;
    // Called once, by finish(), which moves it out first.
    FetchDone done;
    EasyHandle easy;
    // One deadline for the whole redirect chain; each request gets only the time left.
    std::chrono::steady_clock::time_point deadline;
    // Every URL requested so far, starting with the first; its size is what the redirect policy
    // counts.
    std::vector<std::string> requested;
    std::string url;
    Transfer transfer;

    void request() {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        // Once the deadline has passed, no further request is started.
        if (left.count() <= 0) return finish(platform::fail(kTimedOut));
        // A fresh Transfer per hop clears the previous response's status, location and body.
        transfer = Transfer{};
        transfer.easy = easy.get();
        transfer.limit = options.limit;
        // Resetting drops the previous hop's options before they are all set again.
        curl::easy_reset(easy.get());
        curl::setopt(easy.get(), CURLOPT_URL, url.c_str());
        curl::setopt(easy.get(), CURLOPT_PROTOCOLS_STR, "http,https");
        curl::setopt(easy.get(), CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
        // Redirects are followed below, one request at a time, under our own rule.
        curl::setopt(easy.get(), CURLOPT_FOLLOWLOCATION, 0L);
        // Keeps curl from using signals for its timeouts, which matters when transfers run off the
        // main thread.
        curl::setopt(easy.get(), CURLOPT_NOSIGNAL, 1L);
        curl::setopt(easy.get(), CURLOPT_TIMEOUT_MS, static_cast<long>(left.count()));
        curl::setopt(easy.get(), CURLOPT_HEADERFUNCTION, &on_header);
        // Both callbacks get the transfer member's address, which stays fixed because this object
        // lives behind a shared_ptr.
        curl::setopt(easy.get(), CURLOPT_HEADERDATA, &transfer);
        curl::setopt(easy.get(), CURLOPT_WRITEFUNCTION, &on_body);
        curl::setopt(easy.get(), CURLOPT_WRITEDATA, &transfer);
        // The completion owns a shared_ptr to this object, keeping it alive until the request
        // completes after the caller has returned.
        client->start(easy.get(), [self = shared_from_this()](CURLcode code) { self->completed(code); });
    }

    void completed(CURLcode code) {
        // A stop set by a callback takes precedence over curl's code, because aborting from a
        // callback makes curl report an error of its own.
        switch (transfer.stop) {
        case Transfer::Stop::redirect: {
            auto target = resolve_against(url, transfer.location);
            if (!attachment_redirect_policy(requested, target)) return finish(platform::fail(kUnreachable));
            // The target was just validated, so the result has a value; the normalised form is
            // stored.
            url = *validate_attachment_url(target);
            requested.push_back(url);
            // The next hop reuses the same easy handle and deadline.
            return request();
        }
        case Transfer::Stop::status:
            return finish(platform::fail("Attachment server returned " + status_line(transfer.status) +
                                         ". The file may be unavailable or its access link expired."));
        case Transfer::Stop::too_large: return finish(platform::fail(kTooLarge));
        case Transfer::Stop::none: break;
        }
        // Success needs both curl's OK and an accepted header block.
        if (code == CURLE_OK && transfer.in_body) return finish(std::move(transfer.body));
        // Any failure after the body started counts as interrupted, timeouts included.
        if (transfer.in_body) return finish(platform::fail(kInterrupted));
        // Before the body, a timeout is reported as such and every other failure as unreachable.
        if (code == CURLE_OPERATION_TIMEDOUT) return finish(platform::fail(kTimedOut));
        finish(platform::fail(kUnreachable));
    }

    void finish(platform::Result<platform::Bytes> outcome) {
        // Moving done into a local leaves the member empty, so a completion can never call it
        // twice, and the callback may release this object while it runs.
        auto callback = std::move(done);
        callback(std::move(outcome));
    }
};

} // namespace

void fetch_attachment_async(platform::net::HttpClient& client, const std::string& first_url,
                            const FetchOptions& options, FetchDone done) {
    // Failures before the first request call done at once, on the caller's thread; later outcomes
    // arrive through the client's completion.
    if (!curl_ready()) return done(platform::fail(kInitFailed));
    auto fetch = std::make_shared<AttachmentFetch>();
    fetch->easy.reset(curl::easy_init());
    if (!fetch->easy) return done(platform::fail(kInitFailed));
    fetch->client = &client;
    fetch->options = options;
    fetch->done = std::move(done);
    fetch->deadline = std::chrono::steady_clock::now() + options.timeout;
    // The first URL counts as already requested, which is where the redirect limit starts
    // counting.
    fetch->requested = {first_url};
    fetch->url = first_url;
    fetch->request();
}

platform::Result<platform::Bytes> fetch_attachment(const std::string& url, const FetchOptions& options) {
    // Runs the asynchronous fetch on the shared HttpClient and returns the result that wait_for
    // collects from done.
    return platform::net::wait_for<platform::Result<platform::Bytes>>([&](FetchDone done) {
        fetch_attachment_async(platform::net::HttpClient::shared(), url, options, std::move(done));
    });
}

} // namespace nalvo::downloads
