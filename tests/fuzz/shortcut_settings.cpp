// The quick-capture shortcut's settings file, read at every start.
#include "fuzz_support.hpp"
#include "shortcut/shortcut.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto config = nalvo::parse_shortcut_config_file(nalvo::fuzz::bytes_of(data, size));
    if (!config) return 0;
    // A configuration the shell writes back reads as the same configuration.
    auto again = nalvo::parse_shortcut_config_file(nalvo::shortcut_config_file_text(*config));
    if (!again || *again != *config) nalvo::fuzz::broken("the written settings read back different");
    return 0;
}
