#pragma once
// The pure parts of the linux desktop's page protocol, kept free of GTK so they can be
// tested as tables: content types, byte ranges, the command path and its acceptance
// rules, script calls into the page, tray labels, and the XDG folders.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <platform/backend.hpp>
#include <platform/json.hpp>
#include <platform/result.hpp>

namespace platform::linux_desktop {

inline constexpr std::string_view kScheme = "nalvo";
inline constexpr std::string_view kOrigin = "nalvo://localhost";
inline constexpr std::string_view kIpcPrefix = "/__nalvo_ipc__/";
inline constexpr std::string_view kTokenHeader = "x-nalvo-ipc-token";

// The largest command body the transport takes: the largest argument any command accepts
// (the clipboard write's 268,435,456 bytes of JSON) and room for the argument object around
// it. A larger body is refused with 413 before it is read.
inline constexpr std::size_t kMaxIpcBody = 268'435'456 + 4096;
// JSON bodies above this are parsed off the loop thread, so other windows are not held up.
inline constexpr std::size_t kLargeIpcBody = 1 << 20;
// The 413 text of a body over kMaxIpcBody.
std::string body_too_large_text();

// Content type from the extension of a resolved asset key: the shell's own table, else the
// desktop's MIME database, else application/octet-stream.
std::string content_type_for(std::string_view key);

// One byte range of a body, both ends inclusive.
struct ByteRange {
    std::uint64_t first = 0;
    std::uint64_t last = 0;
    bool operator==(const ByteRange&) const = default;
};
enum class RangeKind { whole, partial, unsatisfiable };
struct RangeAnswer {
    RangeKind kind = RangeKind::whole;
    ByteRange range;
};
// A Range header against a body of `size` bytes. Headers this server does not answer
// partially (another unit, several ranges, malformed) get the whole body, as HTTP allows.
RangeAnswer evaluate_range(std::optional<std::string_view> header, std::uint64_t size);

// "%41b" -> "Ab"; empty when an escape is malformed or decodes to a NUL.
std::optional<std::string> percent_decode(std::string_view text);

// What the transport knows about one command request before it is accepted.
struct IpcRequestFacts {
    std::string method;
    std::string uri;                      // the request's own address
    std::optional<std::string> origin;    // the Origin header (WebKit sends it for cross-origin requests)
    std::optional<std::string> referer;   // the Referer header: the requesting document
    std::optional<std::string> token;     // the token header
    std::string expected_token;           // the token of the webview it came to
    std::string page_uri;                 // the webview's current main-frame address
};
struct IpcRefusal {
    int status;
    std::string text;
};
// The command name of an accepted request, or the status and text that refuse it.
std::variant<std::string, IpcRefusal> check_ipc_request(const IpcRequestFacts& facts);

// Whether an address is of the app's own origin (nalvo://localhost, any path).
bool is_app_origin_uri(std::string_view uri);

// A call of one of the page API's delivery functions: a fixed function body and the call's
// arguments as the JSON text of an array, which the body reads as `a`. The body never changes,
// so the page's engine compiles it once, however many messages go through it.
struct PageCall {
    std::string_view body;
    std::string arguments;
};
PageCall event_script(const std::string& event, const std::optional<std::string>& emitted_to, const Json& payload);
PageCall channel_script(std::uint64_t channel, const Json& message);
PageCall focus_script(bool focused);
// The line the page API reads its window label and token from, before the composed scripts.
std::string init_line(const std::string& label, const std::string& token);

// Menu labels are shown literally: an underscore would otherwise mark a mnemonic.
std::string escape_menu_label(std::string_view label);

// The folders of the XDG base-directory rules, from an environment lookup. `account_home`
// (the user database's home folder) stands in for an unset HOME; the runtime folder is
// empty without XDG_RUNTIME_DIR.
using EnvLookup = std::function<std::optional<std::string>(const char*)>;
AppPaths xdg_paths(const std::string& identifier, const EnvLookup& env, const std::filesystem::path& executable,
                   std::optional<std::filesystem::path> download_dir, const std::filesystem::path& account_home);

// The download folder that xdg-user-dirs records in user-dirs.dirs text, with $HOME expanded.
std::optional<std::filesystem::path> parse_user_dirs_download(std::string_view text, const std::filesystem::path& home);

// A fresh random token of 32 hex digits.
std::string random_token();
// Compares without an early exit, so the time taken says nothing about a token or secret.
bool same_secret(std::string_view a, std::string_view b);

} // namespace platform::linux_desktop
