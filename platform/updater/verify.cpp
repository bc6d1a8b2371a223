// Minisign signatures, base64, semantic versions and HTTP reason phrases.
#include <cctype>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include <sodium.h>

#include <platform/updater.hpp>
#include <platform/url.hpp>

#include <platform/sodium_module.hpp>

namespace platform {

namespace {

// Resolved through default_sodium_module unless testing::use_sodium_module has put another table
// in the slot.
modules::ModuleSlot<SodiumModule>& sodium_slot() {
    static modules::ModuleSlot<SodiumModule> slot(&default_sodium_module);
    return slot;
}

// The lines of a minisign file, without their line ends.
std::vector<std::string_view> lines_of(std::string_view text) {
    // Splits on '\n' and drops one trailing '\r' per line. "a\r\nb\n" gives ["a", "b"]: a final
    // line end adds no empty line, but "a\n\nb" keeps the empty middle line.
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        auto end = text.find('\n');
        auto line = text.substr(0, end);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines.push_back(line);
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
    return lines;
}

constexpr std::string_view kTrustedPrefix = "trusted comment: ";

} // namespace

// Null when no module could be had or its init reports failure; init results of 0 and above are
// accepted.
const SodiumModule* sodium_module() {
    const auto* module = sodium_slot().get();
    // sodium_init is idempotent and fails only without an entropy source.
    return module && module->init() >= 0 ? module : nullptr;
}

namespace testing {
void use_sodium_module(const SodiumModule* module) { sodium_slot().replace(module); }
} // namespace testing

// Any input that base64_decode rejects comes back as nullopt.
std::optional<std::string> decode_base64(std::string_view text) {
    auto bytes = base64_decode(text);
    if (!bytes) return std::nullopt;
    return std::move(*bytes);
}

namespace {

// The 42 bytes of a minisign public key: "Ed", the key id (8) and the Ed25519 key (32).
Result<std::string> public_key_bytes(std::string_view public_key_file) {
    // The first line is a comment and is not checked; only the second line, the base64 key, is
    // used.
    auto key_lines = lines_of(public_key_file);
    if (key_lines.size() < 2) return fail("The update public key is not a minisign public key.");
    auto key = decode_base64(key_lines[1]);
    if (!key || key->size() != 42 || key->compare(0, 2, "Ed") != 0)
        return fail("The update public key is not a minisign public key.");
    return *key;
}

} // namespace

// Parses the key without verifying anything, so make_updater_service can refuse an unusable key at
// start-up.
Status check_minisign_public_key(std::string_view public_key_file) {
    NALVO_TRY(public_key_bytes(public_key_file));
    return ok();
}

// Order of checks: key, the four signature lines (comment, signature, trusted comment, global
// signature), the algorithm, the key id, the package signature, then the signature over the
// trusted comment. Any failure stops with its own message.
Status verify_minisign(std::string_view public_key_file, std::string_view signature_file,
                       std::span<const std::uint8_t> message) {
    auto key = NALVO_TRY(public_key_bytes(public_key_file));

    auto sig_lines = lines_of(signature_file);
    // Only the third line's prefix is checked; the first line may hold anything.
    if (sig_lines.size() < 4 || !sig_lines[2].starts_with(kTrustedPrefix))
        return fail("The update signature is not a minisign signature.");
    auto signature = decode_base64(sig_lines[1]);
    auto global = decode_base64(sig_lines[3]);
    // 74 bytes = 2 algorithm bytes + 8 key id bytes + 64 signature bytes.
    if (!signature || signature->size() != 74 || !global || global->size() != crypto_sign_BYTES)
        return fail("The update signature is not a minisign signature.");
    // "ED" means the package was hashed first and the digest signed; "Ed" means the package itself
    // was signed.
    bool prehashed = signature->compare(0, 2, "ED") == 0;
    if (!prehashed && signature->compare(0, 2, "Ed") != 0)
        return fail("The update signature uses an unsupported algorithm.");
    // Bytes 2 to 9 of both the signature and the key are the key id.
    if (std::memcmp(signature->data() + 2, key.data() + 2, 8) != 0)
        return fail("The update was signed with a different key.");

    const auto* sodium = sodium_module();
    if (!sodium) return fail("The update signature could not be checked.");
    // Offset 10 skips the 2 algorithm bytes and the 8 key id bytes in both buffers.
    const auto* public_key = reinterpret_cast<const unsigned char*>(key.data() + 10);
    const auto* sig = reinterpret_cast<const unsigned char*>(signature->data() + 10);
    int verified;
    if (prehashed) {
        unsigned char digest[crypto_generichash_BYTES_MAX];
        // An unkeyed generichash with the maximum output length (crypto_generichash_BYTES_MAX);
        // the same length must be used when verifying the digest.
        sodium->generichash(digest, sizeof digest, message.data(), message.size(), nullptr, 0);
        verified = sodium->sign_verify_detached(sig, digest, sizeof digest, public_key);
    } else {
        verified = sodium->sign_verify_detached(sig, message.data(), message.size(), public_key);
    }
    if (verified != 0) return fail("The update signature does not match the package.");

    // The trusted comment is signed together with the signature, so it cannot be swapped.
    auto comment = sig_lines[2].substr(kTrustedPrefix.size());
    // The global signature covers the 64 signature bytes followed by the comment text.
    std::string signed_comment(signature->data() + 10, crypto_sign_BYTES);
    signed_comment.append(comment);
    if (sodium->sign_verify_detached(reinterpret_cast<const unsigned char*>(global->data()),
                                     reinterpret_cast<const unsigned char*>(signed_comment.data()),
                                     signed_comment.size(), public_key) != 0)
        return fail("The update signature's trusted comment does not verify.");
    return ok();
}

namespace {

// core holds major, minor and patch; pre holds views into the parsed text, so a Version is valid
// only while that text lives.
struct Version {
    std::uint64_t core[3]{};
    std::vector<std::string_view> pre;
};

// Rejects empty text, leading zeros and anything from_chars does not fully take. "0" passes;
// "007", "-1", "1a" and 18446744073709551616 (one past the uint64 range) fail.
bool parse_number(std::string_view text, std::uint64_t& out) {
    if (text.empty() || (text.size() > 1 && text[0] == '0')) return false;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), out);
    return error == std::errc() && end == text.data() + text.size();
}

// ASCII letters, digits and '-' only; an empty identifier is refused.
bool is_identifier(std::string_view text) {
    if (text.empty()) return false;
    for (char c : text)
        if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '-')) return false;
    return true;
}

// An optional leading 'v', then build metadata after '+' (checked, then dropped), a pre-release
// after the first '-', and exactly three dotted numbers. "v1.2.3-rc.1+build.5" gives core {1, 2,
// 3} and pre ["rc", "1"].
std::optional<Version> parse_version(std::string_view text) {
    if (text.starts_with('v')) text.remove_prefix(1);
    if (auto plus = text.find('+'); plus != std::string_view::npos) {
        auto build = text.substr(plus + 1);
        // An empty build ("1.0.0+") or an empty part ("1.0.0+a..b") fails the identifier check.
        for (std::size_t start = 0; start <= build.size();) {
            auto dot = build.find('.', start);
            if (!is_identifier(build.substr(start, dot - start))) return std::nullopt;
            if (dot == std::string_view::npos) break;
            start = dot + 1;
        }
        text = text.substr(0, plus);
    }
    Version version;
    // The first '-' starts the pre-release, so later hyphens belong to its identifiers:
    // "1.0.0-x-y" has the single identifier "x-y".
    if (auto dash = text.find('-'); dash != std::string_view::npos) {
        auto pre = text.substr(dash + 1);
        for (std::size_t start = 0;;) {
            auto dot = pre.find('.', start);
            auto part = pre.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
            if (!is_identifier(part)) return std::nullopt;
            version.pre.push_back(part);
            if (dot == std::string_view::npos) break;
            start = dot + 1;
        }
        text = text.substr(0, dash);
    }
    for (int i = 0; i < 3; ++i) {
        auto dot = text.find('.');
        if ((i < 2) == (dot == std::string_view::npos)) return std::nullopt;
        if (!parse_number(text.substr(0, dot), version.core[i])) return std::nullopt;
        text = i < 2 ? text.substr(dot + 1) : std::string_view{};
    }
    return version;
}

// Numeric identifiers compare as numbers, alphanumeric ones bytewise, and a numeric one sorts
// before an alphanumeric one. "2" < "10", "alpha" < "beta", "1" < "alpha".
int compare_identifiers(std::string_view a, std::string_view b) {
    std::uint64_t x, y;
    bool a_num = parse_number(a, x), b_num = parse_number(b, y);
    // x > y is a bool, so this yields -1, 0 or 1.
    if (a_num && b_num) return x < y ? -1 : x > y;
    if (a_num != b_num) return a_num ? -1 : 1;  // numeric identifiers sort first
    int order = a.compare(b);
    return order < 0 ? -1 : order > 0;
}

} // namespace

// Answers -1, 0 or 1, or nullopt when either side does not parse. Build metadata is ignored, so
// "1.0.0+a" and "1.0.0+b" are equal.
std::optional<int> compare_versions(std::string_view a, std::string_view b) {
    auto x = parse_version(a), y = parse_version(b);
    if (!x || !y) return std::nullopt;
    for (int i = 0; i < 3; ++i)
        if (x->core[i] != y->core[i]) return x->core[i] < y->core[i] ? -1 : 1;
    // A pre-release sorts before its release.
    if (x->pre.empty() || y->pre.empty()) return x->pre.empty() == y->pre.empty() ? 0 : (x->pre.empty() ? 1 : -1);
    // The first differing identifier decides the order.
    for (std::size_t i = 0; i < x->pre.size() && i < y->pre.size(); ++i)
        if (int order = compare_identifiers(x->pre[i], y->pre[i])) return order;
    // With all shared identifiers equal, the shorter list sorts first: "1.0.0-alpha" <
    // "1.0.0-alpha.1".
    return x->pre.size() == y->pre.size() ? 0 : (x->pre.size() < y->pre.size() ? -1 : 1);
}

// Used only to word error messages; any code not listed gets the placeholder phrase.
std::string_view http_reason_phrase(long status) {
    switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return "<unknown status code>";
    }
}

} // namespace platform
