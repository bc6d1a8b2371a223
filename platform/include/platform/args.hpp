#pragma once
// Argument decoding of page commands, the built-ins and the shell's alike, with the rules the
// page can observe: a member is taken by its exact key, other members are ignored, optional ones
// may be absent or null, unsigned integers are JSON integers 0..2^64-1 only, and a raw body given
// to a JSON command is refused.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <platform/command.hpp>

namespace platform {
class App;
}

namespace platform::args {

// The JSON value under key (null when the member is null), moved out of the request; an
// error when absent.
Result<Json> any(CommandRequest& request, std::string_view key);
// The same, null when absent.
Result<Json> optional_any(CommandRequest& request, std::string_view key);
Result<std::string> string(const CommandRequest& request, std::string_view key);
Result<double> number(const CommandRequest& request, std::string_view key);
Result<std::uint64_t> u64(const CommandRequest& request, std::string_view key);
Result<bool> boolean(const CommandRequest& request, std::string_view key);
Result<std::vector<std::string>> strings(const CommandRequest& request, std::string_view key);
Result<std::optional<std::uint64_t>> optional_u64(const CommandRequest& request, std::string_view key);
Result<std::optional<bool>> optional_boolean(const CommandRequest& request, std::string_view key);
Result<std::optional<std::string>> optional_string(const CommandRequest& request, std::string_view key);
Result<std::shared_ptr<ReplyChannel>> channel(App& app, const CommandRequest& request, std::string_view key);

// The framework's argument error for a member that is absent or of the wrong type.
std::string missing_key_error(const CommandRequest& request, std::string_view key);
std::string type_error(const CommandRequest& request, std::string_view key, const Json& found,
                       std::string_view expected);
// The framework's argument error carrying the reader's own message about the member.
std::string argument_error(const CommandRequest& request, std::string_view key, std::string_view message);
// How the JSON reader describes a value it did not expect ("integer `42`", "a string").
std::string describe(const Json& value);

} // namespace platform::args
