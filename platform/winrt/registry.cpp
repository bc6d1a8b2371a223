/*
 * Emulates a part of the Windows registry below HKEY_CURRENT_USER in memory, optionally mirrored
 * to a JSON file. One mutex-guarded store holds the keys, the open handles, the file and the
 * failures to inject, and every entry point locks it for its whole call. Paths and value names
 * given to the Reg functions are lower-cased and stripped of trailing backslashes, so lookups
 * ignore ASCII case. Creating keys and setting values saves the file before the change counts, and
 * a failed save undoes the change; use_file loads a file and reset empties the store.
 */
#include <fstream>
#include <map>
#include <optional>
#include <stdexcept>

#include <platform/files.hpp>
#include <platform/json.hpp>
#include <platform/mutex.hpp>
#include <platform/utf8.hpp>
#include <platform/win32_registry.hpp>

namespace platform::win32 {

namespace {

struct Value {
    DWORD type = 0;
    std::vector<BYTE> data;
};

struct RegistryStore {
    // Keys by lower-cased path below HKEY_CURRENT_USER, each with its values by lower-cased name.
    std::map<std::string, std::map<std::string, Value>> keys;
    // Each handle maps to the lower-cased path it was opened on; HKEY_CURRENT_USER itself is never
    // stored here.
    std::map<HKEY, std::string> handles;
    // Handles count up from 0x1000, and the number of a closed handle is not handed out again.
    HKEY next_handle = 0x1000;
    std::optional<std::filesystem::path> file;
    // Status codes by function name; open, create and set return the code in place of doing their
    // work.
    std::map<std::string, LSTATUS> failures;
};

Mutex<RegistryStore>& registry_store() {
    static Mutex<RegistryStore> state;
    return state;
}

// Only ASCII letters are folded, so 'Software\App\' and 'software\app' both give 'software\app'.
std::string key_path(const std::u16string& sub_key) {
    auto text = utf8::from_utf16(sub_key);
    for (auto& c : text)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    while (!text.empty() && text.back() == '\\') text.pop_back();
    return text;
}

std::optional<LSTATUS> injected(RegistryStore& state, const std::string& function) {
    auto found = state.failures.find(function);
    if (found == state.failures.end()) return std::nullopt;
    return found->second;
}

// The base key's path; HKEY_CURRENT_USER is the empty path.
std::optional<std::string> base_path(RegistryStore& state, HKEY key) {
    if (key == HKEY_CURRENT_USER) return std::string();
    auto found = state.handles.find(key);
    if (found == state.handles.end()) return std::nullopt;
    return found->second;
}

std::string joined(const std::string& base, const std::string& sub) {
    if (base.empty()) return sub;
    if (sub.empty()) return base;
    return base + "\\" + sub;
}

// The file is replaced whole, so a failed save leaves the previous one readable.
bool save(RegistryStore& state) {
    // Without a file the store lives only in memory, and saving never fails.
    if (!state.file) return true;
    Json keys = Json::object();
    for (const auto& [path, values] : state.keys) {
        Json entry = Json::object();
        for (const auto& [name, value] : values) entry[name] = {{"type", value.type}, {"data", value.data}};
        keys[path] = entry;
    }
    std::error_code ignored;
    std::filesystem::create_directories(state.file->parent_path(), ignored);
    return replace_file(*state.file, dump_json(keys)).has_value();
}

// A number as save() writes it: an unsigned integer up to max. A fraction, a negative or a larger
// number means the file was damaged (and converting it would be undefined).
std::optional<std::uint64_t> stored_unsigned(const Json& value, std::uint64_t max) {
    if (!value.is_number_unsigned() || value.get<std::uint64_t>() > max) return std::nullopt;
    return value.get<std::uint64_t>();
}

} // namespace

// An empty path, which is HKEY_CURRENT_USER itself, always opens even with no stored key; any
// other path must have been created first. Each successful open takes a new handle that
// RegCloseKey releases.
LSTATUS RegOpenKeyExW(HKEY key, const std::u16string& sub_key, DWORD, REGSAM, HKEY* result) {
    auto guard = registry_store().lock();
    if (!guard) return ERROR_ACCESS_DENIED;
    auto& state = **guard;
    if (auto failed = injected(state, "RegOpenKeyExW")) return *failed;
    auto base = base_path(state, key);
    if (!base || !result) return ERROR_INVALID_HANDLE;
    auto path = joined(*base, key_path(sub_key));
    if (!path.empty() && !state.keys.contains(path)) return ERROR_FILE_NOT_FOUND;
    *result = state.next_handle++;
    state.handles[*result] = path;
    return ERROR_SUCCESS;
}

LSTATUS RegCreateKeyExW(HKEY key, const std::u16string& sub_key, DWORD, const char16_t*, DWORD, REGSAM, const void*,
                        HKEY* result, DWORD* disposition) {
    auto guard = registry_store().lock();
    if (!guard) return ERROR_ACCESS_DENIED;
    auto& state = **guard;
    if (auto failed = injected(state, "RegCreateKeyExW")) return *failed;
    auto base = base_path(state, key);
    if (!base || !result) return ERROR_INVALID_HANDLE;
    auto path = joined(*base, key_path(sub_key));
    std::vector<std::string> created;
    // Every missing parent is created with the key.
    for (std::size_t at = 0; at != std::string::npos;) {
        at = path.find('\\', at + 1);
        auto prefix = path.substr(0, at);
        if (!prefix.empty() && state.keys.try_emplace(prefix).second) created.push_back(prefix);
    }
    // Only the keys this call added are rolled back; opening a key that already exists saves
    // nothing.
    if (!created.empty() && !save(state)) {
        for (const auto& prefix : created) state.keys.erase(prefix);
        return ERROR_WRITE_FAULT;
    }
    // REG_CREATED_NEW_KEY is reported when any key along the path was added, not only the last
    // one.
    if (disposition) *disposition = !created.empty() ? REG_CREATED_NEW_KEY : REG_OPENED_EXISTING_KEY;
    *result = state.next_handle++;
    state.handles[*result] = path;
    return ERROR_SUCCESS;
}

LSTATUS RegSetValueExW(HKEY key, const std::u16string& value_name, DWORD, DWORD type, const BYTE* data, DWORD size) {
    auto guard = registry_store().lock();
    if (!guard) return ERROR_ACCESS_DENIED;
    auto& state = **guard;
    if (auto failed = injected(state, "RegSetValueExW")) return *failed;
    auto found = state.handles.find(key);
    if (found == state.handles.end()) return ERROR_INVALID_HANDLE;
    // Null data with a nonzero size is refused; null data with size zero stores an empty value.
    if (!data && size > 0) return ERROR_ACCESS_DENIED;
    Value value{type, data ? std::vector<BYTE>(data, data + size) : std::vector<BYTE>()};
    auto& values = state.keys[found->second];
    auto name = key_path(value_name);
    bool existed = values.contains(name);
    // The swap leaves the previous value in value, so a failed save can put it back; a name that
    // was absent is erased again.
    std::swap(values[name], value);
    if (!save(state)) {
        // What the process sees stays what the file holds.
        if (existed) values[name] = std::move(value);
        else values.erase(name);
        return ERROR_WRITE_FAULT;
    }
    return ERROR_SUCCESS;
}

LSTATUS RegQueryValueExW(HKEY key, const std::u16string& value_name, DWORD* type, std::vector<BYTE>* data) {
    auto guard = registry_store().lock();
    if (!guard) return ERROR_ACCESS_DENIED;
    auto& state = **guard;
    auto path = base_path(state, key);
    if (!path) return ERROR_INVALID_HANDLE;
    auto values = state.keys.find(*path);
    if (values == state.keys.end()) return ERROR_FILE_NOT_FOUND;
    // The name is folded the same way as at set time, so lookups ignore ASCII case.
    auto value = values->second.find(key_path(value_name));
    if (value == values->second.end()) return ERROR_FILE_NOT_FOUND;
    if (type) *type = value->second.type;
    if (data) *data = value->second.data;
    return ERROR_SUCCESS;
}

LSTATUS RegCloseKey(HKEY key) {
    auto guard = registry_store().lock();
    if (!guard) return ERROR_ACCESS_DENIED;
    auto& state = **guard;
    // A handle closes only once; closing it again, or closing HKEY_CURRENT_USER, reports
    // ERROR_INVALID_HANDLE.
    return state.handles.erase(key) ? ERROR_SUCCESS : ERROR_INVALID_HANDLE;
}

namespace registry_emulation {

void use_file(const std::filesystem::path& file) {
    auto guard = registry_store().lock();
    if (!guard) return;
    auto& state = **guard;
    // The file is remembered before it is read, so later saves go to it even when it is missing or
    // unreadable, which starts an empty registry. Handles and injected failures are kept.
    state.file = file;
    state.keys.clear();
    std::ifstream in(file, std::ios::binary);
    if (!in) return;
    std::string text((std::istreambuf_iterator<char>(in)), {});
    auto parsed = parse_json_strict(text);
    if (!parsed || !parsed->is_object()) return;
    try {
        for (const auto& [path, values] : parsed->items()) {
            if (!values.is_object()) throw std::invalid_argument("a key that is not an object");
            auto& key = state.keys[path];
            for (const auto& [name, value] : values.items()) {
                // Each value needs a type within DWORD range and an array of data bytes, each from
                // 0 to 255.
                auto type = stored_unsigned(value.at("type"), 0xFFFF'FFFF);
                const auto& bytes = value.at("data");
                if (!type || !bytes.is_array()) throw std::invalid_argument("a value that this file never holds");
                Value loaded{static_cast<DWORD>(*type), {}};
                for (const auto& byte : bytes) {
                    auto number = stored_unsigned(byte, 0xFF);
                    if (!number) throw std::invalid_argument("a byte that is not one");
                    loaded.data.push_back(static_cast<BYTE>(*number));
                }
                key[name] = std::move(loaded);
            }
        }
    } catch (const std::exception&) {
        // A damaged file starts an empty registry rather than a half-read one.
        state.keys.clear();
    }
}

void fail(const std::string& function, LSTATUS status) {
    if (auto guard = registry_store().lock()) (*guard)->failures[function] = status;
}

void clear_failures() {
    if (auto guard = registry_store().lock()) (*guard)->failures.clear();
}

int open_handles() {
    auto guard = registry_store().lock();
    // Counts the handles not yet closed; a lock that cannot be taken reads as 0.
    return guard ? static_cast<int>((*guard)->handles.size()) : 0;
}

// The file is forgotten too, so later changes stay in memory; the handle counter keeps counting.
void reset() {
    auto guard = registry_store().lock();
    if (!guard) return;
    auto& state = **guard;
    state.keys.clear();
    state.handles.clear();
    state.failures.clear();
    state.file.reset();
}

} // namespace registry_emulation

} // namespace platform::win32
