/*
 * Decodes, encodes and reads the quick-capture shortcut settings. The settings are a six-field
 * record, taken from a page command as a JSON array or object, or from a JSON file in the roaming
 * data folder. Reading the file checks strict UTF-8 and uses a JSON document reader whose member
 * faults are reported before decoding. Loading falls back to the default configuration on any
 * failure.
 */
#include "shortcut/shortcut.hpp"

#include <fstream>
#include <iterator>
#include <system_error>

namespace nalvo {

namespace {

// The order is the array form's positions and the index order used by decode_fields.
constexpr const char* kFields[] = {"keycode", "ctrlKey", "shiftKey", "altKey", "metaKey", "displayName"};

// Accepts an unsigned or non-negative signed JSON integer up to 65535. Floats, -1 and 70000 are
// rejected.
platform::Result<std::uint16_t> decode_keycode(const platform::Json& value) {
    if (value.is_number_unsigned() && value.get<std::uint64_t>() <= 65535)
        return static_cast<std::uint16_t>(value.get<std::uint64_t>());
    if (value.is_number_integer() && value.get<std::int64_t>() >= 0 && value.get<std::int64_t>() <= 65535)
        return static_cast<std::uint16_t>(value.get<std::int64_t>());
    return platform::fail("invalid value for `keycode`: expected u16");
}

platform::Result<bool> decode_flag(const platform::Json& value, const char* field) {
    if (!value.is_boolean()) return platform::fail(std::string("invalid type for `") + field + "`: expected a boolean");
    return value.get<bool>();
}

// Requires all six pointers to be set. Both callers fill or check them before calling.
platform::Result<ShortcutConfig> decode_fields(const platform::Json* fields[6]) {
    ShortcutConfig config;
    config.keycode = NALVO_TRY(decode_keycode(*fields[0]));
    config.ctrlKey = NALVO_TRY(decode_flag(*fields[1], kFields[1]));
    config.shiftKey = NALVO_TRY(decode_flag(*fields[2], kFields[2]));
    config.altKey = NALVO_TRY(decode_flag(*fields[3], kFields[3]));
    config.metaKey = NALVO_TRY(decode_flag(*fields[4], kFields[4]));
    if (!fields[5]->is_string()) return platform::fail("invalid type for `displayName`: expected a string");
    config.displayName = fields[5]->get<std::string>();
    return config;
}

bool is_utf8(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
        auto c = static_cast<unsigned char>(text[i]);
        // The leading byte gives the length: 0xxxxxxx is 1, 110xxxxx is 2, 1110xxxx is 3, 11110xxx
        // is 4, and anything else is invalid, including a stray continuation byte.
        std::size_t length = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
        if (!length || i + length > text.size()) return false;
        // The mask keeps the payload bits of the leading byte: 0x1f for 2 bytes, 0x0f for 3 and
        // 0x07 for 4.
        std::uint32_t point = length == 1 ? c : c & (0x7f >> length);
        for (std::size_t k = 1; k < length; ++k) {
            auto next = static_cast<unsigned char>(text[i + k]);
            if ((next >> 6) != 2) return false;
            point = (point << 6) | (next & 0x3f);
        }
        static constexpr std::uint32_t smallest[] = {0, 0, 0x80, 0x800, 0x10000};
        // Rejects overlong forms, values above 0x10ffff and surrogates. Example: C0 80 decodes to
        // 0, which is below 0x80, so it fails.
        if (point < smallest[length] || point > 0x10ffff || (point >= 0xd800 && point <= 0xdfff)) return false;
        i += length;
    }
    return true;
}

} // namespace

ShortcutConfig default_shortcut_config() { return ShortcutConfig{}; }

platform::Result<ShortcutConfig> decode_shortcut_config(const platform::Json& value) {
    const platform::Json* fields[6] = {};
    // The array form must hold exactly six elements in kFields order.
    if (value.is_array()) {
        if (value.size() != 6)
            return platform::fail("invalid length " + std::to_string(value.size()) +
                                  ", expected struct ShortcutConfig with 6 elements");
        for (int i = 0; i < 6; ++i) fields[i] = &value[static_cast<std::size_t>(i)];
        return decode_fields(fields);
    }
    if (!value.is_object()) return platform::fail("invalid type: expected struct ShortcutConfig");
    // The object form ignores extra members. When several fields are missing, the first in kFields
    // order is named.
    for (int i = 0; i < 6; ++i) {
        auto found = value.find(kFields[i]);
        if (found != value.end()) fields[i] = &*found;
    }
    for (int i = 0; i < 6; ++i)
        if (!fields[i]) return platform::fail(std::string("missing field `") + kFields[i] + "`");
    return decode_fields(fields);
}

platform::Json shortcut_config_json(const ShortcutConfig& config) {
    return platform::Json{{"keycode", config.keycode},   {"ctrlKey", config.ctrlKey},
                          {"shiftKey", config.shiftKey}, {"altKey", config.altKey},
                          {"metaKey", config.metaKey},   {"displayName", config.displayName}};
}

std::string shortcut_config_file_text(const ShortcutConfig& config) {
    // Two-space indentation without ASCII escaping. The replace handler substitutes invalid UTF-8
    // in displayName instead of failing the dump.
    return shortcut_config_json(config).dump(2, ' ', false, platform::Json::error_handler_t::replace);
}

platform::Result<ShortcutConfig> parse_shortcut_config_file(std::string_view bytes) {
    if (!is_utf8(bytes)) return platform::fail("settings file is not UTF-8");
    // Only JSON white space may surround the value. The strict reader refuses a key repeated
    // in the object itself; one repeated inside a member's value only matters when that member
    // is one of the six, since every other member is skipped whatever its value.
    auto document = NALVO_TRY(platform::parse_json_document(bytes));
    // Only a fault recorded on one of the six named members fails the file.
    for (const char* field : kFields)
        if (auto fault = document.member_faults.find(field); fault != document.member_faults.end())
            return platform::fail(fault->second);
    return decode_shortcut_config(document.value);
}

platform::Result<std::filesystem::path> shortcut_config_path(platform::App& app) {
    auto folder = app.paths().roaming_data;
    if (folder.empty()) return platform::fail("no app config dir: no roaming data folder");
    std::error_code error;
    // Creates the folder on demand, so a first save finds it.
    std::filesystem::create_directories(folder, error);
    if (error) return platform::fail(error.message());
    return folder / "quick-nalvo-shortcut.json";
}

std::filesystem::path shortcut_config_temp_path(const std::filesystem::path& path) {
    auto temp = path;
    // Turns "quick-nalvo-shortcut.json" into "quick-nalvo-shortcut.json.tmp".
    temp.replace_extension("json.tmp");
    return temp;
}

// Any failure, whether no path, no file, a read error or an invalid file, gives the default
// configuration rather than an error.
ShortcutConfig load_shortcut_config(platform::App& app) {
    auto path = shortcut_config_path(app);
    if (!path) return default_shortcut_config();
    std::ifstream in(*path, std::ios::binary);
    if (!in) return default_shortcut_config();
    std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    if (in.bad()) return default_shortcut_config();
    auto config = parse_shortcut_config_file(bytes);
    return config ? *config : default_shortcut_config();
}

} // namespace nalvo
