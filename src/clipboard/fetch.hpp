#pragma once
// One image over HTTP or HTTPS, checked to be an image of bounded size, answered as PNG.
#include <chrono>
#include <string>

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

// FileData {"image.png", "image/png", Base64 of the PNG}.
platform::Result<FileData> fetch_clipboard_image(const std::string& url, const FetchOptions& options = {});

} // namespace nalvo::clipboard
