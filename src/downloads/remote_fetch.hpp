#pragma once
// Fetching a remote attachment over HTTP(S): our own redirect rule, a total time-out and a
// size limit that is checked against the declared length before the body is read.
#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include <platform/command.hpp>
#include <platform/net/http_client.hpp>
#include <platform/result.hpp>

namespace nalvo::downloads {

inline constexpr std::size_t kRemoteAttachmentLimit = 104'857'600;
inline constexpr const char* kUnsupportedAttachmentRedirect = "Unsupported attachment redirect";

struct FetchOptions {
    std::chrono::milliseconds timeout{90'000};  // connection, redirects and the whole body
    std::size_t limit = kRemoteAttachmentLimit;
};

// The address, when it is absolute, http or https, and carries no credentials.
platform::Result<std::string> validate_attachment_url(const std::string& text);

// Whether a redirect to target may be followed, given every address requested so far.
platform::Status attachment_redirect_policy(const std::vector<std::string>& previous, const std::string& target);

// "404 Not Found"; "599 <unknown status code>" for a code without a standard reason.
std::string status_line(long code);

using FetchDone = std::function<void(platform::Result<platform::Bytes>)>;

// The whole body of a 2xx answer, or the page's message for what went wrong, given to done on
// the client's network thread (or at once, when the transfer cannot start).
void fetch_attachment_async(platform::net::HttpClient& client, const std::string& url, const FetchOptions& options,
                            FetchDone done);
// The same, waited for.
platform::Result<platform::Bytes> fetch_attachment(const std::string& url, const FetchOptions& options = {});

} // namespace nalvo::downloads
