#pragma once
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include <platform/result.hpp>

namespace platform {

// Field order is kept so records reach the page as they are written.
using Json = nlohmann::ordered_json;

// Parses one JSON document; a key that occurs twice in an object is refused.
Result<Json> parse_json_strict(std::string_view text);

// Compact JSON; invalid UTF-8 in strings is replaced rather than thrown.
std::string dump_json(const Json& value);

} // namespace platform
