// The "HTML Format" document and the other byte layouts a clipboard read takes from other programs.
#include <platform/utf8.hpp>

#include "clipboard_windows/formats.hpp"
#include "fuzz_support.hpp"

using namespace nalvo::clipboard_windows;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto raw = nalvo::fuzz::bytes_of(data, size);
    (void)html_from_clipboard(raw);
    (void)html_fragment_offset(raw, "StartFragment:");
    (void)text_from_unicode_bytes(raw);
    (void)nalvos_from_bytes(raw);
    // A fragment the shell writes is the fragment a read finds.
    auto lossy = platform::utf8::encode(platform::utf8::decode_lossy(raw));
    if (html_from_clipboard(html_format_document(raw)) != lossy)
        nalvo::fuzz::broken("the written fragment reads back different");
    return 0;
}
