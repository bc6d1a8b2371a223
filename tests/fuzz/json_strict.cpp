// The strict JSON reader of every document from outside (page commands, native requests,
// events, the update manifest, the settings and registry files, the clipboard's own format).
#include <platform/json.hpp>

#include <string>

#include "fuzz_support.hpp"
#include "json_reader.hpp"

namespace {

// The same value, down to the type of every number and the sign of a zero.
bool same_value(const platform::Json& a, const platform::Json& b) {
    if (a.type() != b.type() || a.size() != b.size()) return false;
    if (a.is_object()) {
        for (auto x = a.begin(), y = b.begin(); x != a.end(); ++x, ++y)
            if (x.key() != y.key() || !same_value(*x, *y)) return false;
        return true;
    }
    if (a.is_array()) {
        for (std::size_t i = 0; i < a.size(); ++i)
            if (!same_value(a[i], b[i])) return false;
        return true;
    }
    return a.dump() == b.dump();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto text = nalvo::fuzz::bytes_of(data, size);
    // The fast reader takes what the full one takes without a member fault, and builds the same.
    auto fast = platform::json_reader::read_fast(text);
    auto full = platform::json_reader::read_full(text, true);
    if (fast.has_value() != (full && full->member_faults.empty()))
        nalvo::fuzz::broken("the fast and the full reader disagree on whether the text is taken");
    if (fast && !same_value(*fast, full->value))
        nalvo::fuzz::broken("the fast and the full reader build different values");
    // Cut into pieces at its commas, on the calling thread or on two, the text reads as whole.
    for (auto sharing :
         {platform::json_reader::FastSharing{1, 1}, platform::json_reader::FastSharing{size % 64 + 1, 2}}) {
        auto cut = platform::json_reader::read_fast(text, sharing);
        if (cut.has_value() != fast.has_value())
            nalvo::fuzz::broken("the fast reader takes another set of texts when it cuts them into pieces");
        if (cut && !same_value(*cut, *fast)) nalvo::fuzz::broken("the fast reader builds another value from pieces");
    }

    auto parsed = platform::parse_json_strict(text);
    if (!parsed) return 0;
    // What the reader accepts, the writer writes as a document that reads back the same.
    auto written = platform::dump_json(*parsed);
    auto again = platform::parse_json_strict(written);
    if (!again) nalvo::fuzz::broken("the written document does not parse");
    if (*again != *parsed) nalvo::fuzz::broken("the written document reads back different");
    // Nothing but white space may follow the value, and a NUL byte is not the end of the text.
    if (platform::parse_json_strict(std::string(text) + '\0'))
        nalvo::fuzz::broken("a NUL byte after the document is accepted");
    return 0;
}
