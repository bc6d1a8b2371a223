#include "clipboard/transfer.hpp"

#include <array>
#include <string_view>

#include <platform/args.hpp>

// The page commands' argument decoder.
namespace args = platform::args;

namespace nalvo::clipboard {

namespace {

using platform::Json;
using platform::Result;

std::string type_message(const Json& found, std::string_view expected) {
    return "invalid type: " + args::describe(found) + ", expected " + std::string(expected);
}

// The fields of one record as the reader meets them: by key in an object, by position in an
// array. `required` fields must be present; the others default when absent.
struct Fields {
    const Json* values[4] = {nullptr, nullptr, nullptr, nullptr};
};

template <std::size_t N>
Result<Fields> fields_of(const Json& value, std::string_view record, const std::array<std::string_view, N>& keys,
                         std::size_t required_in_array, unsigned required_keys) {
    Fields fields;
    std::string expected = "struct " + std::string(record);
    if (value.is_array()) {
        if (value.size() > N)
            return platform::fail("invalid length " + std::to_string(value.size()) +
                                  ", expected fewer elements in array");
        if (value.size() < required_in_array)
            return platform::fail("invalid length " + std::to_string(value.size()) + ", expected " + expected +
                                  " with " + std::to_string(N) + " elements");
        for (std::size_t i = 0; i < value.size(); ++i) fields.values[i] = &value[i];
        return fields;
    }
    if (!value.is_object()) return platform::fail(type_message(value, expected));
    for (std::size_t i = 0; i < N; ++i) {
        auto found = value.find(std::string(keys[i]));
        if (found != value.end()) fields.values[i] = &*found;
        else if (required_keys & (1u << i)) return platform::fail("missing field `" + std::string(keys[i]) + "`");
    }
    return fields;
}

Result<std::string> string_field(const Json* value) {
    if (!value->is_string()) return platform::fail(type_message(*value, "a string"));
    return value->get<std::string>();
}

Result<std::optional<std::string>> optional_string_field(const Json* value) {
    if (!value || value->is_null()) return std::optional<std::string>();
    return std::optional<std::string>(NALVO_TRY(string_field(value)));
}

Result<Item> decode_item(const Json& value) {
    static constexpr std::array<std::string_view, 4> keys{"text", "html", "url", "files"};
    auto fields = NALVO_TRY(fields_of(value, "Item", keys, 3, 0));
    Item item;
    item.text = NALVO_TRY(optional_string_field(fields.values[0]));
    item.html = NALVO_TRY(optional_string_field(fields.values[1]));
    item.url = NALVO_TRY(optional_string_field(fields.values[2]));
    if (const Json* files = fields.values[3]) {
        if (!files->is_array()) return platform::fail(type_message(*files, "a sequence"));
        for (const auto& file : *files) item.files.push_back(NALVO_TRY(decode_file_data(file)));
    }
    return item;
}

Json optional_json(const std::optional<std::string>& value) { return value ? Json(*value) : Json(nullptr); }

} // namespace

Result<FileData> decode_file_data(const Json& value) {
    static constexpr std::array<std::string_view, 3> keys{"name", "mimeType", "base64"};
    auto fields = NALVO_TRY(fields_of(value, "FileData", keys, 3, 0b111));
    FileData file;
    file.name = NALVO_TRY(string_field(fields.values[0]));
    file.mime_type = NALVO_TRY(string_field(fields.values[1]));
    file.base64 = NALVO_TRY(string_field(fields.values[2]));
    return file;
}

Result<Transfer> decode_transfer(const Json& value) {
    static constexpr std::array<std::string_view, 3> keys{"items", "nalvos", "token"};
    auto fields = NALVO_TRY(fields_of(value, "Transfer", keys, 3, 0b001));
    Transfer transfer;
    const Json* items = fields.values[0];
    if (!items->is_array()) return platform::fail(type_message(*items, "a sequence"));
    for (const auto& item : *items) transfer.items.push_back(NALVO_TRY(decode_item(item)));
    transfer.nalvos = NALVO_TRY(optional_string_field(fields.values[1]));
    transfer.token = NALVO_TRY(optional_string_field(fields.values[2]));
    return transfer;
}

Json to_json(const FileData& file) {
    Json out = Json::object();
    out["name"] = file.name;
    out["mimeType"] = file.mime_type;
    out["base64"] = file.base64;
    return out;
}

Json to_json(const Item& item) {
    Json out = Json::object();
    out["text"] = optional_json(item.text);
    out["html"] = optional_json(item.html);
    out["url"] = optional_json(item.url);
    out["files"] = Json::array();
    for (const auto& file : item.files) out["files"].push_back(to_json(file));
    return out;
}

Json to_json(const Transfer& transfer) {
    Json out = Json::object();
    out["items"] = Json::array();
    for (const auto& item : transfer.items) out["items"].push_back(to_json(item));
    out["nalvos"] = optional_json(transfer.nalvos);
    out["token"] = optional_json(transfer.token);
    return out;
}

} // namespace nalvo::clipboard
