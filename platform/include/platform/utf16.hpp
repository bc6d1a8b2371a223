#pragma once
// Conversions between UTF-8 and the UTF-16 of Windows text, lossy in one direction only:
// every invalid sequence or unpaired surrogate becomes U+FFFD.
#include <string>
#include <string_view>

namespace platform {

std::u16string utf8_to_utf16(std::string_view text);   // invalid UTF-8 becomes U+FFFD
std::string utf16_to_utf8(std::u16string_view units);  // unpaired surrogates become U+FFFD
// The bytes as UTF-8 text, each invalid sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

} // namespace platform
