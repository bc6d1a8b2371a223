/*
 * Text helpers for serving the app's files, checking its IPC requests and finding its desktop
 * folders: content types from file names, HTTP Range evaluation, percent-decoding, the page
 * scripts and XDG paths. Most functions work only on the values passed in; content_type_for also
 * asks GIO's MIME database, and random_token reads the kernel's random source. check_ipc_request
 * applies its rules in a fixed order, so the refusal it returns names the first rule that failed.
 */
#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <random>

#include <gio/gio.h>
#include <sys/random.h>

#include "protocol.hpp"

namespace platform::linux_desktop {

namespace {

std::string lower(std::string_view text) {
    std::string out(text);
    // Each byte goes through unsigned char because tolower is undefined for negative values.
    for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

std::string_view trim(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    return text;
}

std::optional<std::uint64_t> parse_u64(std::string_view text) {
    if (text.empty()) return std::nullopt;
    std::uint64_t value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // The whole text must be digits: "12a" stops early, "-1" and "+1" are rejected by from_chars
    // for an unsigned type, and a value above 2^64 − 1 reports out of range; each gives none.
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

} // namespace

bool same_secret(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    unsigned char diff = 0;
    // Every byte is compared whatever came before, so the loop's time depends on the length alone,
    // not on where the first difference is.
    for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
    return diff == 0;
}

std::string body_too_large_text() {
    return "IPC request body too large: the limit is " + std::to_string(kMaxIpcBody) + " bytes";
}

std::string content_type_for(std::string_view key) {
    static const std::array<std::pair<std::string_view, std::string_view>, 28> table = {{
        {"html", "text/html; charset=utf-8"},
        {"js", "text/javascript; charset=utf-8"},
        {"mjs", "text/javascript; charset=utf-8"},
        {"css", "text/css; charset=utf-8"},
        {"json", "application/json"},
        {"wasm", "application/wasm"},
        {"svg", "image/svg+xml"},
        {"png", "image/png"},
        {"jpg", "image/jpeg"},
        {"jpeg", "image/jpeg"},
        {"webp", "image/webp"},
        {"gif", "image/gif"},
        {"ico", "image/x-icon"},
        {"woff", "font/woff"},
        {"woff2", "font/woff2"},
        {"ttf", "font/ttf"},
        {"otf", "font/otf"},
        {"webm", "video/webm"},
        {"mp4", "video/mp4"},
        {"mov", "video/quicktime"},
        {"mp3", "audio/mpeg"},
        {"wav", "audio/wav"},
        {"txt", "text/plain; charset=utf-8"},
        {"webmanifest", "application/manifest+json"},
        // Streaming media: the desktop's database takes .ts for translations and knows the others
        // by names that players of the web do not look for.
        {"ts", "video/mp2t"},
        {"m3u8", "application/vnd.apple.mpegurl"},
        {"m4s", "video/iso.segment"},
        {"mpd", "application/dash+xml"},
    }};
    // Only the last path segment counts, so "v1.2/readme" has no extension and is served as
    // application/octet-stream.
    auto slash = key.rfind('/');
    auto name = slash == std::string_view::npos ? key : key.substr(slash + 1);
    auto dot = name.rfind('.');
    // dot == 0 is a name like ".env", which has no extension.
    if (dot == std::string_view::npos || dot == 0) return "application/octet-stream";
    // Lowered so that "Photo.PNG" matches "png".
    auto ext = lower(name.substr(dot + 1));
    for (const auto& [known, type] : table)
        if (ext == known) return std::string(type);
    // The desktop's own MIME database knows the rest (PDF, XML, CSV, fonts...); the engine shows
    // a document inline only when its type says what it is.
    gboolean uncertain = FALSE;
    // GIO is given only a made-up file name with the extension and no data, so the extension alone
    // decides the guess.
    gchar* guessed = g_content_type_guess(("x." + ext).c_str(), nullptr, 0, &uncertain);
    gchar* mime = guessed ? g_content_type_get_mime_type(guessed) : nullptr;
    // An unknown content type, or one without a MIME type, falls back to application/octet-stream;
    // g_free accepts null.
    std::string type = mime && !g_content_type_is_unknown(guessed) ? mime : "application/octet-stream";
    g_free(mime);
    g_free(guessed);
    // As the table's own text types: the app's files are UTF-8.
    if (type.starts_with("text/")) type += "; charset=utf-8";
    return type;
}

RangeAnswer evaluate_range(std::optional<std::string_view> header, std::uint64_t size) {
    // Anything this code does not understand yields the same default answer as a missing header.
    if (!header) return {};
    auto text = trim(*header);
    // The unit is matched case-insensitively, so "Bytes=0-99" is accepted.
    if (lower(text.substr(0, 6)) != "bytes=") return {};
    text = trim(text.substr(6));
    // A list of ranges is not served piecewise; it gets the default answer.
    if (text.find(',') != std::string_view::npos) return {};
    auto dash = text.find('-');
    if (dash == std::string_view::npos) return {};
    auto first_text = trim(text.substr(0, dash));
    auto last_text = trim(text.substr(dash + 1));
    if (first_text.empty()) {
        // A suffix: the last n bytes.
        auto count = parse_u64(last_text);
        if (!count) return {};
        // A suffix of zero bytes, or any suffix of an empty resource, cannot be satisfied.
        if (*count == 0 || size == 0) return {RangeKind::unsatisfiable, {}};
        // e.g. size 1000: "-200" gives {800, 999}, while "-5000" is clamped to the whole {0, 999}.
        auto n = std::min(*count, size);
        return {RangeKind::partial, {size - n, size - 1}};
    }
    auto first = parse_u64(first_text);
    if (!first) return {};
    // An open-ended "500-" runs to the last byte; for size 0 this placeholder is never returned,
    // since first >= 0 is then unsatisfiable below.
    std::uint64_t last = size == 0 ? 0 : size - 1;
    if (!last_text.empty()) {
        auto parsed = parse_u64(last_text);
        // "10-5" is malformed and gets the default answer, not unsatisfiable.
        if (!parsed || *parsed < *first) return {};
        // e.g. size 1000: "900-2000" gives {900, 999}.
        last = std::min(*parsed, last);
    }
    // e.g. size 1000: "1000-" is unsatisfiable.
    if (*first >= size) return {RangeKind::unsatisfiable, {}};
    return {RangeKind::partial, {*first, last}};
}

std::optional<std::string> percent_decode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            // '+' is copied as it is; only percent escapes are decoded.
            out += text[i];
            continue;
        }
        // Both hex digits must follow: "ab%4" and a trailing "%" give none.
        if (i + 2 >= text.size()) return std::nullopt;
        int hi = hex_value(text[i + 1]), lo = hex_value(text[i + 2]);
        if (hi < 0 || lo < 0) return std::nullopt;
        char c = static_cast<char>(hi * 16 + lo);
        // "%00" makes the whole text invalid, so a decoded name never holds a NUL byte.
        if (c == '\0') return std::nullopt;
        out += c;
        i += 2;
    }
    return out;
}

bool is_app_origin_uri(std::string_view uri) {
    // The origin must be followed by the end, '/', '?' or '#', so a longer host that merely begins
    // with the origin's text is rejected.
    if (uri.substr(0, kOrigin.size()) != kOrigin) return false;
    if (uri.size() == kOrigin.size()) return true;
    char next = uri[kOrigin.size()];
    return next == '/' || next == '?' || next == '#';
}

std::variant<std::string, IpcRefusal> check_ipc_request(const IpcRequestFacts& facts) {
    if (facts.method != "POST") return IpcRefusal{405, "Method Not Allowed"};
    // The request must come from the app's own document: a frame of another origin (or an
    // opaque one, "null") names itself in the Origin header, and the requesting document
    // is the Referer. Same-origin requests carry no Origin.
    if (facts.origin && *facts.origin != kOrigin) return IpcRefusal{403, "IPC request refused: foreign origin"};
    if (facts.referer && !is_app_origin_uri(*facts.referer))
        return IpcRefusal{403, "IPC request refused: foreign origin"};
    if (!is_app_origin_uri(facts.page_uri)) return IpcRefusal{403, "IPC request refused: the window left the app"};
    // An empty expected token refuses every request, even one that sends an empty token.
    if (facts.expected_token.empty() || !facts.token || !same_secret(*facts.token, facts.expected_token))
        return IpcRefusal{403, "IPC request refused: invalid token"};
    std::string prefix = std::string(kOrigin) + std::string(kIpcPrefix);
    // Only a request that has passed the origin and token checks learns whether its path exists.
    if (facts.uri.substr(0, prefix.size()) != prefix) return IpcRefusal{404, "Not Found"};
    auto encoded = std::string_view(facts.uri).substr(prefix.size());
    // Query and fragment are cut before decoding, so an encoded "%3F" stays part of the command
    // name.
    encoded = encoded.substr(0, encoded.find_first_of("?#"));
    auto name = percent_decode(encoded);
    if (!name || name->empty()) return IpcRefusal{400, "invalid command name"};
    return *name;
}

namespace {

// Nothing reads the answer, yet any value that can travel back makes the engine build a whole
// JavaScript context in the window process to read it (some 5 MB). A function's value cannot
// travel, so each body returns one and nothing comes back.
PageCall page_call(std::string_view body, const Json& arguments) { return {body, dump_json(arguments)}; }

} // namespace

// Each body parses `a` as the JSON array of its arguments and spreads it into the handler; the
// leading guard skips a page without the IPC object. A missing emitted_to becomes null so the
// payload keeps the third position.
PageCall event_script(const std::string& event, const std::optional<std::string>& emitted_to, const Json& payload) {
    return page_call("window.__NALVO_IPC__&&window.__NALVO_IPC__.__event(...JSON.parse(a));return function () {};",
                     Json::array({event, emitted_to ? Json(*emitted_to) : Json(nullptr), payload}));
}

PageCall channel_script(std::uint64_t channel, const Json& message) {
    return page_call("window.__NALVO_IPC__&&window.__NALVO_IPC__.__channel(...JSON.parse(a));return function () {};",
                     Json::array({channel, message}));
}

PageCall focus_script(bool focused) {
    return page_call("window.__NALVO_IPC__&&window.__NALVO_IPC__.__focus(...JSON.parse(a));return function () {};",
                     Json::array({focused}));
}

std::string init_line(const std::string& label, const std::string& token) {
    // dump_json quotes and escapes label and token, so each arrives in the script as one string
    // literal.
    return "window.__NALVO_IPC_INIT__ = " + dump_json(Json{{"label", label}, {"token", token}}) + ";\n";
}

std::string escape_menu_label(std::string_view label) {
    std::string out;
    for (char c : label) {
        // Doubling each underscore, e.g. "Save_As" to "Save__As", lets a toolkit that reads one
        // underscore as a mnemonic mark show it as text.
        if (c == '_') out += '_';
        out += c;
    }
    return out;
}

AppPaths xdg_paths(const std::string& identifier, const EnvLookup& env, const std::filesystem::path& executable,
                   std::optional<std::filesystem::path> download_dir, const std::filesystem::path& account_home) {
    namespace fs = std::filesystem;
    // A relative value is invalid by the base-directory rules and is ignored.
    auto dir = [&](const char* name) -> std::optional<fs::path> {
        auto value = env(name);
        // A value that is missing, empty or not absolute counts as unset, so its fallback is used.
        if (!value || value->empty() || (*value)[0] != '/') return std::nullopt;
        return fs::path(*value);
    };
    // HOME falls back to the account's home as well, and the other folders are built under it,
    // e.g. config becomes <home>/.config.
    fs::path home = dir("HOME").value_or(account_home);
    fs::path config = dir("XDG_CONFIG_HOME").value_or(home / ".config");
    fs::path data = dir("XDG_DATA_HOME").value_or(home / ".local" / "share");
    fs::path cache = dir("XDG_CACHE_HOME").value_or(home / ".cache");
    // None without XDG_RUNTIME_DIR: a guessable name in a shared folder could be taken first
    // by another user, so the single-instance folder then lives in the cache folder.
    fs::path runtime = dir("XDG_RUNTIME_DIR").value_or(fs::path());
    AppPaths paths;
    paths.roaming_data = config / identifier;
    paths.local_data = data / identifier;
    paths.cache = cache / identifier;
    paths.resources = executable.parent_path();
    paths.downloads = download_dir.value_or(home / "Downloads");
    paths.autostart = config / "autostart";
    paths.executable = executable;
    paths.runtime = runtime;
    return paths;
}

std::optional<std::filesystem::path> parse_user_dirs_download(std::string_view text,
                                                              const std::filesystem::path& home) {
    std::size_t start = 0;
    // The loop runs while start <= size so a last line without a newline is still read; after that
    // line start becomes size + 1 and the loop ends.
    while (start <= text.size()) {
        auto end = text.find('\n', start);
        auto line = trim(text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
        start = end == std::string_view::npos ? text.size() + 1 : end + 1;
        constexpr std::string_view key = "XDG_DOWNLOAD_DIR=";
        // Comments and other keys are skipped; the first XDG_DOWNLOAD_DIR line decides, and an
        // invalid one gives none without looking further.
        if (line.substr(0, key.size()) != key) continue;
        auto value = line.substr(key.size());
        if (value.size() < 2 || value.front() != '"' || value.back() != '"') return std::nullopt;
        value = value.substr(1, value.size() - 2);
        std::string out;
        // "$HOME/Downloads" becomes the home path followed by "/Downloads"; any other value must
        // be absolute.
        if (value.substr(0, 5) == "$HOME") {
            out = home.string();
            value.remove_prefix(5);
        } else if (value.empty() || value.front() != '/') {
            return std::nullopt;
        }
        for (std::size_t i = 0; i < value.size(); ++i) {
            // A backslash makes the next character be copied as it is, e.g. \" yields "; a final
            // lone backslash is kept.
            if (value[i] == '\\' && i + 1 < value.size()) ++i;
            out += value[i];
        }
        // "$HOME/" alone means the feature is off: downloads go to the home folder itself.
        return std::filesystem::path(out);
    }
    return std::nullopt;
}

std::string random_token() {
    // 16 random bytes give a 32-character hex token.
    unsigned char bytes[16];
    std::size_t got = 0;
    while (got < sizeof bytes) {
        auto n = getrandom(bytes + got, sizeof bytes - got, 0);
        if (n > 0) {
            got += static_cast<std::size_t>(n);
        } else if (errno != EINTR) {
            std::random_device device;
            for (; got < sizeof bytes; ++got) bytes[got] = static_cast<unsigned char>(device());
        }
    }
    static constexpr char hex[] = "0123456789abcdef";
    std::string out;
    for (auto b : bytes) {
        out += hex[b >> 4];
        out += hex[b & 15];
    }
    return out;
}

} // namespace platform::linux_desktop
