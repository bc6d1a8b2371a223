#include <cctype>

#include <platform/url.hpp>
#include <platform/utf8.hpp>

namespace platform {

namespace {

// The opener and whatever it hands the address to may split or end it at any of these:
// C0 controls and DEL, C1 controls (U+0080 to U+009F), U+2028 and U+2029. Bytes that are
// not UTF-8 could be read as C1 controls in a single-byte encoding, so they count too.
bool has_control_or_line_break(std::string_view url) {
    if (!utf8::is_valid(url)) return true;
    for (char32_t c : utf8::decode_lossy(url))
        if (c < 0x20 || (c >= 0x7f && c <= 0x9f) || c == 0x2028 || c == 0x2029) return true;
    return false;
}

// "//" then an authority whose host (after any user part, before any port) is not empty.
bool has_host(std::string_view rest) {
    if (!rest.starts_with("//")) return false;
    auto authority = rest.substr(2);
    authority = authority.substr(0, authority.find_first_of("/?#\\"));
    if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
    auto host = authority.substr(0, authority.starts_with('[') ? authority.find(']') + 1 : authority.rfind(':'));
    return !host.empty();
}

} // namespace

Status check_external_url(std::string_view url) {
    auto colon = url.find(':');
    if (colon == std::string_view::npos || colon == 0) return fail("Refused to open a URL without a scheme");
    std::string scheme;
    for (char c : url.substr(0, colon)) {
        auto u = static_cast<unsigned char>(c);
        if (!std::isalnum(u) && c != '+' && c != '-' && c != '.') return fail("Refused to open a URL without a scheme");
        scheme += static_cast<char>(std::tolower(u));
    }
    if (!std::isalpha(static_cast<unsigned char>(scheme[0]))) return fail("Refused to open a URL without a scheme");
    if (has_control_or_line_break(url)) return fail("Refused to open a URL with control characters");
    if (scheme == "http" || scheme == "https") {
        if (!has_host(url.substr(colon + 1))) return fail("Refused to open a web address without a host");
        return ok();
    }
    if (scheme == "mailto" || scheme == "tel") return ok();
    return fail("Refused to open a \"" + scheme +
                ":\" URL; only http, https, mailto and tel addresses open externally");
}

namespace {

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

} // namespace

std::string percent_decode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size()) {
            int hi = hex_value(text[i + 1]), lo = hex_value(text[i + 2]);
            if (hi >= 0 && lo >= 0) {
                out += static_cast<char>(hi * 16 + lo);
                i += 2;
                continue;
            }
        }
        out += text[i];
    }
    return out;
}

std::string escape_markup(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        case '\'': out += "&apos;"; break;
        default: out += c;
        }
    }
    return out;
}

} // namespace platform
