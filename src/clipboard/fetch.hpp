#pragma once
// One image over HTTP or HTTPS, checked to be an image of bounded size, answered as PNG.
#include <chrono>
#include <functional>
#include <string>

#include <platform/net/http_client.hpp>
#include <platform/result.hpp>

#include "clipboard/transfer.hpp"
#include "clipboard/web_url.hpp"

namespace nalvo::clipboard {

struct FetchOptions {
    std::chrono::milliseconds timeout{20'000};  // the whole exchange, body included
    long max_redirects = 5;
};

// The media type of a "content-type" value: visible ASCII and tab only, before the first
// ";", ASCII lower-cased; empty when the value has other bytes.
std::string media_type(std::string_view content_type);

using FetchBodyDone = std::function<void(platform::Result<std::string>)>;

// The checked body of the image, given to done on the client's network thread (or at once,
// when the address is refused or the transfer cannot start).
void fetch_clipboard_image_body(platform::net::HttpClient& client, const std::string& url, const FetchOptions& options,
                                FetchBodyDone done);
// FileData {"image.png", "image/png", Base64 of the PNG} of a fetched body (decoding is
// heavy: not on the network thread).
platform::Result<FileData> clipboard_image_file(const std::string& body);
// Both, waited for.
platform::Result<FileData> fetch_clipboard_image(const std::string& url, const FetchOptions& options = {});

} // namespace nalvo::clipboard
