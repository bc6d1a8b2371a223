#pragma once
// Standard Base64 (A-Z, a-z, 0-9, "+", "/") with "=" padding, decoded strictly: no white
// space, a length that is a multiple of 4, and zero bits where the last symbol carries none.
#include <string>
#include <string_view>

#include <platform/result.hpp>

namespace nalvo::clipboard {

// Fails with "Invalid symbol {byte}, offset {offset}.", "Invalid input length: {length}",
// "Invalid last symbol {byte}, offset {offset}." or "Invalid padding".
platform::Result<std::string> base64_decode(std::string_view text);

} // namespace nalvo::clipboard
