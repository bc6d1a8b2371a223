#pragma once
#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include <platform/result.hpp>

namespace platform {

// Field order is kept so records reach the page as they are written.
using Json = nlohmann::ordered_json;

// The one rule for JSON from outside (page command bodies, native requests, event payloads,
// the update feed, settings and registry files, the self-test's release file): every such
// document is read by the two parsers below, which refuse nesting deeper than this. That is
// where the depth is enforced, so the recursive walkers of a document (dump, copy, compare,
// the size count) are safe by construction; nlohmann's own reader and its free are not
// recursive. Values built by the shell itself stay far shallower.
inline constexpr std::size_t kMaxJsonDepth = 512;

// Parses one JSON document: only JSON white space around the value (a UTF-8 byte order mark
// at the very start is skipped, as editors write one); refused when it nests deeper than
// kMaxJsonDepth or an object holds a key twice. Time and memory are linear in the text.
Result<Json> parse_json_strict(std::string_view text);

// A document whose top-level members are read one by one (command arguments, the shortcut
// settings): a key repeated inside a member's value does not refuse the whole document, only
// that member, so that a reader which skips the member never sees the fault.
struct JsonDocument {
    Json value;
    // Top-level keys whose value held a repeated key, with the reader's message (the first
    // one of each member); the value kept under such a key must not be used.
    std::map<std::string, std::string, std::less<>> member_faults;
};
// As parse_json_strict, except that a repeated key below a member of a top-level object is
// a member fault. A key repeated in the top-level object itself, or anywhere when the top
// level is not an object, still refuses the document.
Result<JsonDocument> parse_json_document(std::string_view text);

// Compact JSON; invalid UTF-8 in strings is replaced rather than thrown.
std::string dump_json(const Json& value);

} // namespace platform
