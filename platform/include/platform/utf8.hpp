#pragma once
// UTF-8 as the shell's own text rules need it: lossy decoding to scalar values and back.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace platform::utf8 {

inline constexpr char32_t kReplacement = 0xFFFD;

// Each invalid sequence becomes U+FFFD (maximal subparts, as browsers decode).
std::u32string decode_lossy(std::string_view bytes);
std::string encode(std::u32string_view text);
void append(std::string& out, char32_t c);
bool is_valid(std::string_view bytes);
// UTF-16 of Windows text and back; unpaired surrogates become U+FFFD.
std::u16string to_utf16(std::string_view bytes);
std::string from_utf16(std::u16string_view units);
// File paths, which are bytes here: bytes that are not UTF-8 travel as the unpaired
// surrogates U+DC80 to U+DCFF, one a byte, so a path comes back from UTF-16 unchanged.
std::u16string path_to_utf16(std::string_view bytes);
std::string path_from_utf16(std::u16string_view units);
// Unicode White_Space.
bool is_white_space(char32_t c);

} // namespace platform::utf8
