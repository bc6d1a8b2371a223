/*
 * Converts clipboard transfers between JSON and the FileData, Item and Transfer records, and works
 * out the length of their compact JSON without writing it. Reading goes through fields_of, which
 * finds a record's fields by key or by position, then through the string helpers, nesting Transfer
 * into Item into FileData; whether J is const decides whether strings are copied out or moved out
 * of the JSON. Writing mirrors that nesting, with forward_member moving strings when the record
 * passed in is an rvalue. The size functions follow the writer's members and nesting, escaping
 * rules included.
 */
#include "clipboard/transfer.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <type_traits>

#include <platform/args.hpp>

// The page commands' argument decoder.
namespace args = platform::args;

namespace nalvo::clipboard {

namespace {

using platform::Json;
using platform::Result;

// Builds the error text every type check shares, for example "invalid type: <description of
// found>, expected a string".
std::string type_message(const Json& found, std::string_view expected) {
    return "invalid type: " + args::describe(found) + ", expected " + std::string(expected);
}

// The fields of one record as the reader meets them: by key in an object, by position in an
// array. `required` fields must be present; the others default when absent. J is const Json
// when the strings are copied out, Json when they are moved.
template <class J>
struct Fields {
    // One slot per key, in the keys' order; a slot stays null when its field is absent, so a
    // record may have at most four keys.
    J* values[4] = {nullptr, nullptr, nullptr, nullptr};
};

// An array longer than N fails, and so does one shorter than required_in_array; positions past its
// end stay null. In an object, bit i of required_keys makes keys[i] required, and keys not listed
// are ignored. For Item, required_in_array is 3, so an array must give text, html and url even
// though no key is required.
template <class J, std::size_t N>
Result<Fields<J>> fields_of(J& value, std::string_view record, const std::array<std::string_view, N>& keys,
                            std::size_t required_in_array, unsigned required_keys) {
    Fields<J> fields;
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

// A non-string fails with type_message. A const J gets a copy; otherwise the string is moved out,
// which leaves the source JSON's string moved-from, so a mutable input should not be read again.
template <class J>
Result<std::string> string_field(J* value) {
    if (!value->is_string()) return platform::fail(type_message(*value, "a string"));
    if constexpr (std::is_const_v<J>) return value->template get<std::string>();
    else return std::move(value->template get_ref<std::string&>());
}

template <class J>
Result<std::optional<std::string>> optional_string_field(J* value) {
    // An absent field (a null slot) and an explicit JSON null both give an empty optional; any
    // other non-string fails.
    if (!value || value->is_null()) return std::optional<std::string>();
    return std::optional<std::string>(NALVO_TRY(string_field(value)));
}

template <class J>
Result<FileData> file_data_of(J& value) {
    static constexpr std::array<std::string_view, 3> keys{"name", "mimeType", "base64"};
    // All three fields are required, by key (0b111) and in array form.
    auto fields = NALVO_TRY(fields_of(value, "FileData", keys, 3, 0b111));
    FileData file;
    file.name = NALVO_TRY(string_field(fields.values[0]));
    file.mime_type = NALVO_TRY(string_field(fields.values[1]));
    file.base64 = NALVO_TRY(string_field(fields.values[2]));
    return file;
}

template <class J>
Result<Item> item_of(J& value) {
    static constexpr std::array<std::string_view, 4> keys{"text", "html", "url", "files"};
    // When present, files must be an array, and each element is decoded as a FileData; the first
    // element that fails stops the whole item.
    auto fields = NALVO_TRY(fields_of(value, "Item", keys, 3, 0));
    Item item;
    item.text = NALVO_TRY(optional_string_field(fields.values[0]));
    item.html = NALVO_TRY(optional_string_field(fields.values[1]));
    item.url = NALVO_TRY(optional_string_field(fields.values[2]));
    if (J* files = fields.values[3]) {
        if (!files->is_array()) return platform::fail(type_message(*files, "a sequence"));
        for (auto& file : *files) item.files.push_back(NALVO_TRY(file_data_of(file)));
    }
    return item;
}

template <class J>
Result<Transfer> transfer_of(J& value) {
    static constexpr std::array<std::string_view, 3> keys{"items", "nalvos", "token"};
    // Only items is required by key (bit 0), and an array must have three elements, so values[0]
    // is non-null below in either form.
    auto fields = NALVO_TRY(fields_of(value, "Transfer", keys, 3, 0b001));
    Transfer transfer;
    J* items = fields.values[0];
    if (!items->is_array()) return platform::fail(type_message(*items, "a sequence"));
    for (auto& item : *items) transfer.items.push_back(NALVO_TRY(item_of(item)));
    transfer.nalvos = NALVO_TRY(optional_string_field(fields.values[1]));
    transfer.token = NALVO_TRY(optional_string_field(fields.values[2]));
    return transfer;
}

// A member of `owner` as an rvalue when the owner is one, so that its strings move.
template <class Owner, class Member>
decltype(auto) forward_member(Member& member) {
    // Owner is the deduced forwarding type. An lvalue owner deduces a reference and gets a const
    // reference, which copies; a non-reference Owner (an rvalue) gets Member&&, so assigning into
    // Json moves.
    if constexpr (std::is_lvalue_reference_v<Owner>) return static_cast<const Member&>(member);
    else return static_cast<Member&&>(member);
}

template <class S>
Json optional_json(S&& value) {
    // For an rvalue optional, dereferencing it gives string&&, so the string moves into the Json;
    // an empty optional becomes JSON null.
    return value ? Json(*std::forward<S>(value)) : Json(nullptr);
}

template <class F>
Json file_json(F&& file) {
    Json out = Json::object();
    out["name"] = forward_member<F>(file.name);
    out["mimeType"] = forward_member<F>(file.mime_type);
    out["base64"] = forward_member<F>(file.base64);
    return out;
}

template <class I>
Json item_json(I&& item) {
    Json out = Json::object();
    out["text"] = optional_json(forward_member<I>(item.text));
    out["html"] = optional_json(forward_member<I>(item.html));
    out["url"] = optional_json(forward_member<I>(item.url));
    // files is always written, as an empty array when there are none; compact_json_size counts it
    // the same way.
    out["files"] = Json::array();
    for (auto& file : item.files) out["files"].push_back(file_json(forward_member<I>(file)));
    return out;
}

template <class T>
Json transfer_json(T&& transfer) {
    Json out = Json::object();
    out["items"] = Json::array();
    for (auto& item : transfer.items) out["items"].push_back(item_json(forward_member<T>(item)));
    out["nalvos"] = optional_json(forward_member<T>(transfer.nalvos));
    out["token"] = optional_json(forward_member<T>(transfer.token));
    return out;
}

// ---- The compact JSON's length ----

// The bytes an escape adds to an ASCII character: \" \\ \b \f \n \r \t take two, other
// control characters \u00XX six; 0x7F and "/" stay as they are.
constexpr std::array<std::uint8_t, 128> kEscapeExtra = [] {
    std::array<std::uint8_t, 128> extra{};
    for (int c = 0; c < 0x20; ++c) extra[c] = 5;
    for (int c : {'\b', '\f', '\n', '\r', '\t', '"', '\\'}) extra[c] = 1;
    return extra;
}();

// The length of the well-formed UTF-8 sequence at p (at most `left` bytes), 0 when there is none.
std::size_t utf8_sequence(const unsigned char* p, std::size_t left) {
    // low and high bound the second byte. The E0 and F0 bounds reject overlong forms, and the F4
    // bound rejects anything past U+10FFFF. Leads 0x80 to 0xC1 and 0xF5 to 0xFF fall to the final
    // else.
    unsigned lead = p[0], low = 0x80, high = 0xBF;
    std::size_t length;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        if (lead == 0xE0) low = 0xA0;
        if (lead == 0xED) high = 0x9F;  // no surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0) low = 0x90;
        if (lead == 0xF4) high = 0x8F;
    } else {
        return 0;
    }
    // Only the second byte has a narrowed range; later bytes need only be continuation bytes
    // (10xxxxxx).
    if (left < length || p[1] < low || p[1] > high) return 0;
    for (std::size_t k = 2; k < length; ++k)
        if ((p[k] & 0xC0) != 0x80) return 0;
    return length;
}

// The escaped length of a string of well-formed UTF-8; none for any other. Skips 32 bytes at a
// time while none needs a look, as nearly all do (a loop the compiler vectorises).
std::optional<std::size_t> escaped_size_of_valid(std::string_view text) {
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t n = text.size();
    // size starts at the raw length. Only ASCII escapes add to it, and a valid multibyte sequence
    // counts as its own bytes.
    std::size_t size = n, i = 0;
    while (i < n) {
        if (n - i >= 32) {
            unsigned char look = 0;
            for (std::size_t k = 0; k < 32; ++k) {
                unsigned char c = p[i + k];
                // A control character, a quote, a backslash or any non-ASCII byte (high bit set)
                // sets look, which sends the block to the slow path.
                look |= static_cast<unsigned char>((c < 0x20) | (c == '"') | (c == '\\') | (c >> 7));
            }
            if (!look) {
                i += 32;
                continue;
            }
        }
        // One character at a time through a block that needs it.
        for (std::size_t end = std::min(n, i + 32); i < end;) {
            if (p[i] < 0x80) {
                size += kEscapeExtra[p[i]];
                ++i;
            } else if (std::size_t length = utf8_sequence(p + i, n - i)) {
                i += length;
            } else {
                return std::nullopt;
            }
        }
    }
    return size;
}

std::size_t string_size(std::string_view text) {
    // Plus 2 for the enclosing quotes.
    if (auto escaped = escaped_size_of_valid(text)) return *escaped + 2;
    // Replacement characters stand for the invalid sequences, as the writer places them.
    return platform::dump_json(Json(std::string(text))).size();
}

// An empty optional is written as null, four bytes.
std::size_t optional_size(const std::optional<std::string>& value) { return value ? string_size(*value) : 4; }

// "{", each member as "key": and its value, commas between, "}".
std::size_t object_size(std::initializer_list<std::pair<std::string_view, std::size_t>> members) {
    // Worked: {"a":1} gives 2 braces + 0 commas + (1 + 3 + 1) = 7. The 3 is the key's two quotes
    // and its colon; the keys used here need no escaping.
    std::size_t size = 2 + members.size() - 1;
    for (const auto& [key, value] : members) size += key.size() + 3 + value;
    return size;
}

template <class T, class Size>
std::size_t array_size(const std::vector<T>& values, Size size_of) {
    // Two brackets, plus one comma between each pair of elements; an empty array is 2.
    std::size_t size = 2 + (values.empty() ? 0 : values.size() - 1);
    for (const auto& value : values) size += size_of(value);
    return size;
}

} // namespace

Result<FileData> decode_file_data(const Json& value) { return file_data_of(value); }
Result<Transfer> decode_transfer(const Json& value) { return transfer_of(value); }
// Inside, value is an lvalue, so J deduces as non-const Json and the strings are moved out of the
// caller's JSON.
Result<Transfer> decode_transfer(Json&& value) { return transfer_of(value); }

Json to_json(const FileData& file) { return file_json(file); }
Json to_json(const Item& item) { return item_json(item); }
Json to_json(const Transfer& transfer) { return transfer_json(transfer); }
// T deduces as Transfer, not a reference, so every string is moved into the Json.
Json to_json(Transfer&& transfer) { return transfer_json(std::move(transfer)); }

// Follows transfer_json's members and nesting, counting bytes as a dump without whitespace lays
// them out, without building the Json; a field added to one must be added to the other.
std::size_t compact_json_size(const Transfer& transfer) {
    auto file_size = [](const FileData& file) {
        return object_size({{"name", string_size(file.name)},
                            {"mimeType", string_size(file.mime_type)},
                            {"base64", string_size(file.base64)}});
    };
    auto item_size = [&](const Item& item) {
        return object_size({{"text", optional_size(item.text)},
                            {"html", optional_size(item.html)},
                            {"url", optional_size(item.url)},
                            {"files", array_size(item.files, file_size)}});
    };
    return object_size({{"items", array_size(transfer.items, item_size)},
                        {"nalvos", optional_size(transfer.nalvos)},
                        {"token", optional_size(transfer.token)}});
}

} // namespace nalvo::clipboard
