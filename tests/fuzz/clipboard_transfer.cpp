// The clipboard transfer record of clipboard_write: JSON text -> Transfer and back.
#include "clipboard/transfer.hpp"
#include "fuzz_support.hpp"

using namespace nalvo::clipboard;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto parsed = platform::parse_json_strict(nalvo::fuzz::bytes_of(data, size));
    if (!parsed) return 0;
    (void)decode_file_data(*parsed);
    auto transfer = decode_transfer(*parsed);
    if (!transfer) return 0;
    // A record written as a read answers it decodes to the same record.
    auto written = platform::dump_json(to_json(*transfer));
    // The write's size limit counts that JSON without writing it.
    if (compact_json_size(*transfer) != written.size()) nalvo::fuzz::broken("the counted size is not the written one");
    auto reparsed = platform::parse_json_strict(written);
    if (!reparsed) nalvo::fuzz::broken("a written transfer does not parse");
    auto again = decode_transfer(*reparsed);
    if (!again || *again != *transfer) nalvo::fuzz::broken("a written transfer decodes differently");
    return 0;
}
