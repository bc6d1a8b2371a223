#pragma once
// Web addresses of the http and https schemes parsed as a browser parses them, so that what
// the page hands over reaches the HTTP client as the page meant it: "https://host/a b.png"
// becomes "https://host/a%20b.png", "http:127.0.0.1:1/x.png" names host 127.0.0.1, port 1.
#include <optional>
#include <string>
#include <string_view>

#include <platform/result.hpp>

namespace nalvo::clipboard {

struct WebUrl {
    std::string scheme;  // "http" or "https"
    std::string username, password;
    std::string host;                // a domain in ASCII, dotted IPv4, or "[IPv6]"
    std::optional<unsigned> port;    // none when absent or the scheme's default
    std::string path = "/";          // percent-encoded, dot segments resolved
    std::optional<std::string> query;
    std::optional<std::string> fragment;

    // The serialization, fragment included.
    std::string href() const;
    // What is sent: the serialization without the fragment.
    std::string request_target() const;
};

// The scheme of an absolute URL, lower-cased; fails when the text has none.
platform::Result<std::string> url_scheme(std::string_view url);

// Parses an absolute http or https URL; any other scheme fails with "Unsupported URL", and
// a text that is no URL with the parser's message.
platform::Result<WebUrl> parse_web_url(std::string_view url);

} // namespace nalvo::clipboard
