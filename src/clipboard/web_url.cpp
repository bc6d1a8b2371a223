/*
 * Parses http and https addresses by the URL rules: url_scheme reads the scheme, then
 * parse_web_url strips the text and cuts it into userinfo, host, port, path, query and fragment,
 * percent-encoding each part with its own set. parse_host handles the host: bracketed text goes to
 * parse_ipv6, non-ASCII names are mapped through libidn2, and names whose last label is numeric go
 * to parse_ipv4. request_target and href join the parts back into one string, and only href keeps
 * the fragment.
 */
#include "clipboard/web_url.hpp"

#include <idn2.h>

#include <array>
#include <cstdint>
#include <vector>

#include "clipboard/transfer.hpp"

namespace nalvo::clipboard {

namespace {

using platform::fail;

// These messages are the failure text that the parse functions below return.
constexpr const char* kNoBase = "relative URL without a base";
constexpr const char* kEmptyHost = "empty host";
constexpr const char* kBadPort = "invalid port number";
constexpr const char* kBadIpv4 = "invalid IPv4 address";
constexpr const char* kBadIpv6 = "invalid IPv6 address";
constexpr const char* kBadDomain = "invalid domain character";
constexpr const char* kBadIdn = "invalid international domain name";

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }
// The result is only meaningful for a character that passed is_hex; 'B' and 'b' both give 11.
unsigned hex_value(char c) { return is_digit(c) ? unsigned(c - '0') : unsigned(lower(c) - 'a' + 10); }

// The percent-encode sets of the URL rules, beyond the C0 controls and every non-ASCII byte.
constexpr std::string_view kUserinfoSet = " \"#<>?`{}/:;=@[\\]^|";
constexpr std::string_view kPathSet = " \"#<>?`{}";
constexpr std::string_view kSpecialQuerySet = " \"#<>'";
constexpr std::string_view kFragmentSet = " \"<>`";

// Controls, DEL, non-ASCII bytes and members of the set become "%" and two upper-case hex digits,
// so a space becomes "%20" and the byte 0xE9 becomes "%E9".
void percent_encode(std::string& out, char c, std::string_view set) {
    auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte > 0x7E || set.find(c) != std::string_view::npos) {
        static constexpr char kHex[] = "0123456789ABCDEF";
        out += '%';
        out += kHex[byte >> 4];
        out += kHex[byte & 0xF];
    } else {
        out += c;
    }
}

std::string encoded(std::string_view text, std::string_view set) {
    std::string out;
    for (char c : text) percent_encode(out, c, set);
    return out;
}

// Only a "%" followed by two hex digits is decoded; "%4g" and a trailing "%4" stay as they are.
std::string percent_decoded(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size() && is_hex(text[i + 1]) && is_hex(text[i + 2])) {
            out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

// ---- hosts ----

platform::Result<std::string> parse_ipv6(std::string_view input) {
    // pieces starts all zero, so the pieces that "::" skips need no filling; compress records the
    // piece index where the gap begins.
    std::array<std::uint16_t, 8> pieces{};
    int index = 0;
    std::optional<int> compress;
    std::size_t i = 0;
    // A leading colon is only valid as "::". It consumes one piece slot, the same as an inner "::"
    // does.
    if (i < input.size() && input[i] == ':') {
        if (input.size() < 2 || input[1] != ':') return fail(kBadIpv6);
        i += 2;
        compress = ++index;
    }
    while (i < input.size()) {
        // Eight pieces are already filled, so any further input fails.
        if (index == 8) return fail(kBadIpv6);
        if (input[i] == ':') {
            if (compress) return fail(kBadIpv6);
            ++i;
            compress = ++index;
            continue;
        }
        // At most four hex digits make one piece; a fifth digit is left unread and fails at the
        // separator check below.
        unsigned value = 0, length = 0;
        while (length < 4 && i < input.size() && is_hex(input[i])) {
            value = value * 16 + hex_value(input[i]);
            ++i;
            ++length;
        }
        if (i < input.size() && input[i] == '.') {
            // An IPv4 address in the last two pieces.
            if (length == 0) return fail(kBadIpv6);
            // The digits just read as hex are reread as the first decimal part of a dotted IPv4
            // tail.
            i -= length;
            // The IPv4 tail fills two pieces, so it must start at piece 6 or earlier.
            if (index > 6) return fail(kBadIpv6);
            int seen = 0;
            while (i < input.size()) {
                int part = -1;
                if (seen > 0) {
                    if (input[i] == '.' && seen < 4) ++i;
                    else return fail(kBadIpv6);
                }
                if (i >= input.size() || !is_digit(input[i])) return fail(kBadIpv6);
                while (i < input.size() && is_digit(input[i])) {
                    int digit = input[i] - '0';
                    // A part that starts with 0 may not have more digits, so "01" fails while "0"
                    // is accepted.
                    if (part == -1) part = digit;
                    else if (part == 0) return fail(kBadIpv6);
                    else part = part * 10 + digit;
                    if (part > 255) return fail(kBadIpv6);
                    ++i;
                }
                pieces[index] = static_cast<std::uint16_t>(pieces[index] * 0x100 + part);
                ++seen;
                if (seen == 2 || seen == 4) ++index;
            }
            if (seen != 4) return fail(kBadIpv6);
            break;
        }
        if (i < input.size() && input[i] == ':') {
            ++i;
            // A colon that ends the input fails, so "1:" is rejected.
            if (i >= input.size()) return fail(kBadIpv6);
        } else if (i < input.size()) {
            return fail(kBadIpv6);
        }
        pieces[index++] = static_cast<std::uint16_t>(value);
    }
    // The pieces after the gap are moved to the end. For "1::2", index is 3 and compress is 2, so
    // one swap moves the 2 from pieces[2] to pieces[7].
    if (compress) {
        int swaps = index - *compress;
        index = 7;
        while (index != 0 && swaps > 0) {
            std::swap(pieces[index], pieces[*compress + swaps - 1]);
            --index;
            --swaps;
        }
    } else if (index != 8) {
        return fail(kBadIpv6);
    }
    // The first longest run of two or more zero pieces is written as "::".
    int best = -1, best_length = 1;
    // start jumps past each zero run, or moves by one over a nonzero piece, so each run is
    // measured once.
    for (int start = 0; start < 8;) {
        int end = start;
        while (end < 8 && pieces[end] == 0) ++end;
        if (end - start > best_length) {
            best = start;
            best_length = end - start;
        }
        start = end == start ? start + 1 : end;
    }
    std::string out = "[";
    for (int p = 0; p < 8; ++p) {
        if (p == best) {
            // A piece before the run has already written its ":", so only one more is added; a run
            // at the start needs both.
            out += p == 0 ? "::" : ":";
            p += best_length - 1;
            continue;
        }
        char piece[8];
        // The "%x" format gives lower-case hex without leading zeros, so 0x00AB becomes "ab".
        std::snprintf(piece, sizeof piece, "%x", pieces[p]);
        out += piece;
        if (p != 7) out += ':';
    }
    return out + "]";
}

// One part of an IPv4 address: decimal, octal after "0", hexadecimal after "0x".
std::optional<std::uint64_t> ipv4_number(std::string_view part) {
    if (part.empty()) return std::nullopt;
    unsigned radix = 10;
    // "0x" alone leaves an empty part, which reads as 0.
    if (part.size() >= 2 && part[0] == '0' && lower(part[1]) == 'x') {
        part.remove_prefix(2);
        radix = 16;
    } else if (part.size() >= 2 && part[0] == '0') {
        part.remove_prefix(1);
        radix = 8;
    }
    std::uint64_t value = 0;
    for (char c : part) {
        unsigned digit;
        if (radix == 16 && is_hex(c)) digit = hex_value(c);
        else if (is_digit(c) && unsigned(c - '0') < radix) digit = unsigned(c - '0');
        else return std::nullopt;
        value = value * radix + digit;
        // Clamping stops the value from overflowing; a clamped value is still over any part's
        // limit, so the address still fails.
        if (value > 0xFFFFFFFFull * 256) value = 0xFFFFFFFFull * 256;  // too large either way
    }
    return value;
}

// Each dot starts a new part, so "a..b" gives three parts and "a." ends with an empty one.
std::vector<std::string_view> parts_of(std::string_view host) {
    std::vector<std::string_view> parts;
    for (;;) {
        auto dot = host.find('.');
        parts.push_back(host.substr(0, dot));
        if (dot == std::string_view::npos) break;
        host.remove_prefix(dot + 1);
    }
    return parts;
}

// A host whose last label is a number is an IPv4 address, or invalid.
bool ends_in_a_number(std::string_view host) {
    auto parts = parts_of(host);
    // One trailing dot is ignored, so "1.2.3.4." is still judged by "4".
    if (parts.back().empty()) {
        if (parts.size() == 1) return false;
        parts.pop_back();
    }
    auto last = parts.back();
    // A last label of only digits, or "0x" with hex digits after it ("0x" alone too), makes the
    // host an IPv4 address.
    if (!last.empty() && last.find_first_not_of("0123456789") == std::string_view::npos) return true;
    return last.size() >= 2 && last[0] == '0' && lower(last[1]) == 'x' &&
           last.substr(2).find_first_not_of("0123456789abcdefABCDEF") == std::string_view::npos;
}

platform::Result<std::string> parse_ipv4(std::string_view host) {
    auto parts = parts_of(host);
    // A trailing dot is dropped here too, so the part count matches the check in ends_in_a_number.
    if (parts.back().empty() && parts.size() > 1) parts.pop_back();
    if (parts.size() > 4) return fail(kBadIpv4);
    std::vector<std::uint64_t> numbers;
    for (auto part : parts) {
        auto number = ipv4_number(part);
        if (!number) return fail(kBadIpv4);
        numbers.push_back(*number);
    }
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i)
        if (numbers[i] > 255) return fail(kBadIpv4);
    std::uint64_t limit = 1ull << (8 * (5 - numbers.size()));
    if (numbers.back() >= limit) return fail(kBadIpv4);
    std::uint64_t address = numbers.back();
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i) address += numbers[i] << (8 * (3 - i));
    return std::to_string(address >> 24) + "." + std::to_string((address >> 16) & 0xFF) + "." +
           std::to_string((address >> 8) & 0xFF) + "." + std::to_string(address & 0xFF);
}

platform::Result<std::string> parse_host(std::string_view input) {
    if (input.starts_with('[')) {
        if (!input.ends_with(']')) return fail(kBadIpv6);
        return parse_ipv6(input.substr(1, input.size() - 2));
    }
    // Percent escapes are decoded before the checks, so "%41" is judged and lower-cased as "a".
    std::string domain = percent_decoded(input);
    bool ascii = true;
    for (char c : domain) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
    std::string host;
    if (ascii) {
        for (char c : domain) host += lower(c);
    } else {
        // International names map to their ASCII form as a browser maps them (UTS #46,
        // non-transitional).
        char* mapped = nullptr;
        // A name with any non-ASCII byte is converted to its ASCII form, and a conversion error
        // fails with kBadIdn.
        int code = idn2_to_ascii_8z(domain.c_str(), &mapped, IDN2_NFC_INPUT | IDN2_NONTRANSITIONAL);
        if (code != IDN2_OK) return fail(kBadIdn);
        host = mapped;
        idn2_free(mapped);
        for (char& c : host) c = lower(c);
    }
    if (host.empty()) return fail(kEmptyHost);
    for (char c : host) {
        auto byte = static_cast<unsigned char>(c);
        // This check runs on the mapped result, so a forbidden character that an escape or the
        // mapping produced is also rejected.
        if (byte <= 0x20 || byte == 0x7F || std::string_view("#%/:<>?@[\\]^|").find(c) != std::string_view::npos)
            return fail(kBadDomain);
    }
    if (ends_in_a_number(host)) return parse_ipv4(host);
    return host;
}

bool single_dot(std::string_view segment) { return segment == "." || segment == "%2e" || segment == "%2E"; }

bool double_dot(std::string_view segment) {
    if (segment.size() != 2 && segment.size() != 4 && segment.size() != 6) return false;
    std::string folded;
    for (char c : segment) folded += lower(c);
    return folded == ".." || folded == ".%2e" || folded == "%2e." || folded == "%2e%2e";
}

} // namespace

platform::Result<std::string> url_scheme(std::string_view url) {
    // As the URL rules read it: surrounding C0 controls and spaces go, then a scheme is a
    // letter followed by letters, digits, "+", "-" or "." up to the first ":".
    while (!url.empty() && static_cast<unsigned char>(url.front()) <= 0x20) url.remove_prefix(1);
    while (!url.empty() && static_cast<unsigned char>(url.back()) <= 0x20) url.remove_suffix(1);
    std::string scheme;
    for (char c : url) {
        if (c == '\t' || c == '\n' || c == '\r') continue;
        // A colon before any scheme character fails. For "  HTTPS:x" the result is "https".
        if (c == ':') return scheme.empty() ? fail(kNoBase) : platform::Result<std::string>(scheme);
        bool valid = scheme.empty() ? is_alpha(c) : is_alpha(c) || is_digit(c) || c == '+' || c == '-' || c == '.';
        if (!valid) return fail(kNoBase);
        scheme += lower(c);
    }
    // Text with no colon has no scheme.
    return fail(kNoBase);
}

platform::Result<WebUrl> parse_web_url(std::string_view text) {
    WebUrl url;
    url.scheme = NALVO_TRY(url_scheme(text));
    if (url.scheme != "http" && url.scheme != "https") return fail(kUnsupportedUrl);

    // Surrounding C0 controls and spaces go, and every tab and line break anywhere.
    while (!text.empty() && static_cast<unsigned char>(text.front()) <= 0x20) text.remove_prefix(1);
    while (!text.empty() && static_cast<unsigned char>(text.back()) <= 0x20) text.remove_suffix(1);
    std::string input;
    for (char c : text)
        if (c != '\t' && c != '\n' && c != '\r') input += c;
    // The scheme's characters exclude ":", so the first colon in input is the one that ends the
    // scheme.
    std::string_view rest = std::string_view(input).substr(input.find(':') + 1);

    // Special schemes take any run of slashes and backslashes before the authority.
    while (!rest.empty() && (rest.front() == '/' || rest.front() == '\\')) rest.remove_prefix(1);
    // The authority runs to the first slash, backslash, "?" or "#"; whatever follows stays in
    // rest.
    auto authority_end = rest.find_first_of("/\\?#");
    std::string_view authority = rest.substr(0, authority_end);
    rest.remove_prefix(authority.size());

    // The last "@" splits off userinfo, so an "@" inside a password stays in the password. Within
    // userinfo, the first ":" splits username from password.
    if (auto at = authority.rfind('@'); at != std::string_view::npos) {
        std::string_view userinfo = authority.substr(0, at);
        authority.remove_prefix(at + 1);
        auto colon = userinfo.find(':');
        url.username = encoded(userinfo.substr(0, colon), kUserinfoSet);
        if (colon != std::string_view::npos) url.password = encoded(userinfo.substr(colon + 1), kUserinfoSet);
        if (authority.empty()) return fail(kEmptyHost);
    }
    // The port follows the last ":" outside brackets.
    std::string_view host_text = authority, port_text;
    bool in_brackets = false;
    // The loop stops at the first colon outside brackets, so any later colon ends up in port_text
    // and fails the digit check.
    for (std::size_t i = 0; i < authority.size(); ++i) {
        if (authority[i] == '[') in_brackets = true;
        if (authority[i] == ']') in_brackets = false;
        if (authority[i] == ':' && !in_brackets) {
            host_text = authority.substr(0, i);
            port_text = authority.substr(i + 1);
            break;
        }
    }
    if (host_text.empty()) return fail(kEmptyHost);
    url.host = NALVO_TRY(parse_host(host_text));
    // An empty port, as in "host:", leaves port unset.
    if (!port_text.empty()) {
        std::uint32_t port = 0;
        for (char c : port_text) {
            if (!is_digit(c)) return fail(kBadPort);
            port = port * 10 + unsigned(c - '0');
            if (port > 65535) return fail(kBadPort);
        }
        unsigned default_port = url.scheme == "http" ? 80 : 443;
        if (port != default_port) url.port = port;
    }

    auto query_at = rest.find_first_of("?#");
    std::string_view path = rest.substr(0, query_at);
    rest.remove_prefix(path.size());
    std::vector<std::string> segments;
    if (!path.empty()) {
        // rest starts with "/" or "\" here, and that character is dropped before the split.
        path.remove_prefix(1);  // the slash after the authority
        for (;;) {
            auto end = path.find_first_of("/\\");
            std::string_view segment = path.substr(0, end);
            bool last = end == std::string_view::npos;
            // ".." removes the previous segment. When ".." or "." is the last segment, an empty
            // segment is added to keep the trailing slash: "/a/b/.." gives "/a/" and "/a/../b"
            // gives "/b".
            if (double_dot(segment)) {
                if (!segments.empty()) segments.pop_back();
                if (last) segments.emplace_back();
            } else if (single_dot(segment)) {
                if (last) segments.emplace_back();
            } else {
                segments.push_back(encoded(segment, kPathSet));
            }
            if (last) break;
            path.remove_prefix(end + 1);
        }
    }
    url.path.clear();
    for (const auto& segment : segments) url.path += "/" + segment;
    if (url.path.empty()) url.path = "/";

    if (rest.starts_with('?')) {
        auto hash = rest.find('#');
        // The length hash - 1 ends the query just before "#"; npos takes the query to the end.
        url.query = encoded(rest.substr(1, hash == std::string_view::npos ? hash : hash - 1), kSpecialQuerySet);
        rest.remove_prefix(hash == std::string_view::npos ? rest.size() : hash);
    }
    if (rest.starts_with('#')) url.fragment = encoded(rest.substr(1), kFragmentSet);
    return url;
}

std::string WebUrl::request_target() const {
    std::string out = scheme + "://";
    // Userinfo is written only when one of its two parts is non-empty; a password alone still gets
    // the ":".
    if (!username.empty() || !password.empty()) {
        out += username;
        if (!password.empty()) out += ":" + password;
        out += "@";
    }
    out += host;
    if (port) out += ":" + std::to_string(*port);
    out += path;
    if (query) out += "?" + *query;
    return out;
}

std::string WebUrl::href() const { return request_target() + (fragment ? "#" + *fragment : ""); }

} // namespace nalvo::clipboard
