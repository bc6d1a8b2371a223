// The strict JSON reader of every document from outside (page commands, native requests,
// events, the update manifest, the settings and registry files, the clipboard's own format).
#include <platform/json.hpp>

#include <string>

#include "fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto parsed = platform::parse_json_strict(nalvo::fuzz::bytes_of(data, size));
    if (!parsed) return 0;
    // What the reader accepts, the writer writes as a document that reads back the same.
    auto written = platform::dump_json(*parsed);
    auto again = platform::parse_json_strict(written);
    if (!again) nalvo::fuzz::broken("the written document does not parse");
    if (*again != *parsed) nalvo::fuzz::broken("the written document reads back different");
    // Nothing but white space may follow the value, and a NUL byte is not the end of the text.
    if (platform::parse_json_strict(std::string(nalvo::fuzz::bytes_of(data, size)) + '\0'))
        nalvo::fuzz::broken("a NUL byte after the document is accepted");
    return 0;
}
