/*
 * Reads typed arguments from a command request's JSON payload by key. Each reader returns a Result
 * holding either the value or a message that names the key and the command. Every reader first
 * goes through member(), which refuses a bytes payload, reports any fault recorded for the key,
 * and otherwise yields a pointer to the member, or null when it is absent. Required readers turn
 * that null into a missing-key error, while optional readers treat it and JSON null as no value.
 * The two any readers move the member out of the payload, so they take a non-const request.
 */
#include <platform/app.hpp>
#include <platform/args.hpp>

namespace platform::args {

namespace {

// Every message starts with this, e.g. key "path" of command "open" gives "invalid args `path` for
// command `open`: ".
std::string prefix(const CommandRequest& request, std::string_view key) {
    return "invalid args `" + std::string(key) + "` for command `" + request.name + "`: ";
}

// The member under key, null when absent-or-null is fine for the caller to decide. A member
// whose value the strict reader refused fails with the reader's message.
Result<const Json*> member(const CommandRequest& request, std::string_view key) {
    // Only the Json alternative of the payload has members, so any other alternative is refused
    // before the key is looked at.
    const auto* json = std::get_if<Json>(&request.payload);
    if (!json)
        return fail(prefix(request, key) + "command " + request.name + " expected a value for key " + std::string(key) +
                    " but the IPC call used a bytes payload");
    // A fault recorded for this key wins over whatever the payload holds under it.
    if (auto fault = request.argument_faults.find(key); fault != request.argument_faults.end())
        return fail(argument_error(request, key, fault->second));
    // A payload that is not an object counts as having no members, so required readers report a
    // missing key rather than a type error.
    if (!json->is_object()) return static_cast<const Json*>(nullptr);
    auto found = json->find(std::string(key));
    if (found == json->end()) return static_cast<const Json*>(nullptr);
    return &*found;
}

} // namespace

// The text used in type errors: scalars show their value, strings through dump() so they appear
// quoted and escaped, e.g. string "abc", while arrays and objects are named without their
// contents.
std::string describe(const Json& value) {
    switch (value.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return std::string("boolean `") + (value.get<bool>() ? "true" : "false") + "`";
    case Json::value_t::number_integer: return "integer `" + std::to_string(value.get<std::int64_t>()) + "`";
    case Json::value_t::number_unsigned: return "integer `" + std::to_string(value.get<std::uint64_t>()) + "`";
    case Json::value_t::number_float: return "floating point `" + value.dump() + "`";
    case Json::value_t::string: return "string " + value.dump();
    case Json::value_t::array: return "a sequence";
    case Json::value_t::object: return "a map";
    default: return "a value";
    }
}

std::string argument_error(const CommandRequest& request, std::string_view key, std::string_view message) {
    return prefix(request, key) + std::string(message);
}

std::string missing_key_error(const CommandRequest& request, std::string_view key) {
    return prefix(request, key) + "command " + request.name + " missing required key " + std::string(key);
}

std::string type_error(const CommandRequest& request, std::string_view key, const Json& found,
                       std::string_view expected) {
    // For example, expecting a string and finding 5 gives "...: invalid type: integer `5`,
    // expected a string".
    return prefix(request, key) + "invalid type: " + describe(found) + ", expected " + std::string(expected);
}

// member() returns a pointer to const into the request's payload; the request itself is non-const
// here, so the const_cast only drops what the helper added.
Result<Json> any(CommandRequest& request, std::string_view key) {
    auto found = NALVO_TRY(member(request, key));
    if (!found) return fail(missing_key_error(request, key));
    // Moved out, never copied: the value may be as large as the body it came in.
    return std::move(*const_cast<Json*>(found));
}

Result<Json> optional_any(CommandRequest& request, std::string_view key) {
    auto found = NALVO_TRY(member(request, key));
    // An absent key yields JSON null, so a caller cannot tell it from an explicit null.
    if (!found) return Json(nullptr);
    return std::move(*const_cast<Json*>(found));
}

Result<std::string> string(const CommandRequest& request, std::string_view key) {
    auto found = NALVO_TRY(member(request, key));
    if (!found) return fail(missing_key_error(request, key));
    if (!found->is_string()) return fail(type_error(request, key, *found, "a string"));
    return found->get<std::string>();
}

Result<double> number(const CommandRequest& request, std::string_view key) {
    auto found = NALVO_TRY(member(request, key));
    if (!found) return fail(missing_key_error(request, key));
    // is_number() also accepts integers, which are converted to double, so integers beyond 2^53
    // may lose precision.
    if (!found->is_number()) return fail(type_error(request, key, *found, "f64"));
    return found->get<double>();
}

// Both integer representations are accepted: -1 gets an invalid-value error, while 1.0 or "1" gets
// a type error.
static Result<std::uint64_t> to_u64(const CommandRequest& request, std::string_view key, const Json& value) {
    if (value.is_number_unsigned()) return value.get<std::uint64_t>();
    if (value.is_number_integer()) {
        auto v = value.get<std::int64_t>();
        if (v >= 0) return static_cast<std::uint64_t>(v);
        return fail(prefix(request, key) + "invalid value: integer `" + std::to_string(v) + "`, expected u64");
    }
    return fail(type_error(request, key, value, "u64"));
}

Result<std::uint64_t> u64(const CommandRequest& request, std::string_view key) {
    auto found = NALVO_TRY(member(request, key));
    if (!found) return fail(missing_key_error(request, key));
    return to_u64(request, key, *found);
}

Result<bool> boolean(const CommandRequest& request, std::string_view key) {
    auto found = NALVO_TRY(member(request, key));
    if (!found) return fail(missing_key_error(request, key));
    if (!found->is_boolean()) return fail(type_error(request, key, *found, "a boolean"));
    return found->get<bool>();
}

// The first non-string element fails the whole read, its own value described under the array's
// key, and the strings gathered so far are dropped.
Result<std::vector<std::string>> strings(const CommandRequest& request, std::string_view key) {
    auto found = NALVO_TRY(member(request, key));
    if (!found) return fail(missing_key_error(request, key));
    if (!found->is_array()) return fail(type_error(request, key, *found, "a sequence"));
    std::vector<std::string> out;
    for (const auto& item : *found) {
        if (!item.is_string()) return fail(type_error(request, key, item, "a string"));
        out.push_back(item.get<std::string>());
    }
    return out;
}

Result<std::optional<std::uint64_t>> optional_u64(const CommandRequest& request, std::string_view key) {
    auto found = NALVO_TRY(member(request, key));
    // Null counts as absent, but a present value of the wrong type or a negative integer still
    // fails.
    if (!found || found->is_null()) return std::optional<std::uint64_t>();
    return std::optional<std::uint64_t>(NALVO_TRY(to_u64(request, key, *found)));
}

Result<std::optional<bool>> optional_boolean(const CommandRequest& request, std::string_view key) {
    auto found = NALVO_TRY(member(request, key));
    if (!found || found->is_null()) return std::optional<bool>();
    if (!found->is_boolean()) return fail(type_error(request, key, *found, "a boolean"));
    return std::optional<bool>(found->get<bool>());
}

Result<std::optional<std::string>> optional_string(const CommandRequest& request, std::string_view key) {
    auto found = NALVO_TRY(member(request, key));
    if (!found || found->is_null()) return std::optional<std::string>();
    if (!found->is_string()) return fail(type_error(request, key, *found, "a string"));
    return std::optional<std::string>(found->get<std::string>());
}

// Only absence is refused here; the member, null included, goes to App::reply_channel, and its
// refusal gets the same prefix as other argument errors.
Result<std::shared_ptr<ReplyChannel>> channel(App& app, const CommandRequest& request, std::string_view key) {
    auto found = NALVO_TRY(member(request, key));
    if (!found) return fail(missing_key_error(request, key));
    auto made = app.reply_channel(request, *found);
    if (!made) return fail(prefix(request, key) + made.error());
    return made;
}

} // namespace platform::args
