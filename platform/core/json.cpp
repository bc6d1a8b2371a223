#include <platform/json.hpp>

namespace platform {

Result<Json> parse_json_strict(std::string_view text) {
    // The parse callback sees each key before it is stored; a second sight of a key at the
    // same depth in the same object is a duplicate.
    std::vector<std::vector<std::string>> open_keys;
    std::string duplicate;
    auto callback = [&](int depth, Json::parse_event_t event, Json& parsed) {
        (void)depth;
        switch (event) {
        case Json::parse_event_t::object_start:
            open_keys.emplace_back();
            break;
        case Json::parse_event_t::object_end:
            if (!open_keys.empty()) open_keys.pop_back();
            break;
        case Json::parse_event_t::key: {
            auto key = parsed.get<std::string>();
            auto& keys = open_keys.back();
            for (const auto& seen : keys)
                if (seen == key && duplicate.empty()) duplicate = key;
            keys.push_back(std::move(key));
            break;
        }
        default:
            break;
        }
        return true;
    };
    try {
        Json value = Json::parse(text.begin(), text.end(), callback, true, false);
        if (!duplicate.empty()) return fail("duplicate field `" + duplicate + "`");
        return value;
    } catch (const Json::exception& error) {
        return fail(error.what());
    }
}

std::string dump_json(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }

} // namespace platform
