#pragma once
#include <string>
#include <string_view>

#include <platform/result.hpp>

namespace platform {

// Addresses the shell hands to the system's default handler: http, https, mailto and tel
// only, so a page can never make the desktop run a file or another program's scheme.
Status check_external_url(std::string_view url);

std::string base64_encode(std::string_view bytes);
// Standard Base64 (A-Z, a-z, 0-9, "+", "/") with "=" padding, decoded strictly: no white
// space, a length that is a multiple of 4, and zero bits where the last symbol carries none.
// Fails with "Invalid symbol {byte}, offset {offset}.", "Invalid input length: {length}",
// "Invalid last symbol {byte}, offset {offset}." or "Invalid padding".
Result<std::string> base64_decode(std::string_view text);

// "%" and two hexadecimal digits become the byte they spell; a bad escape is kept as it is.
// The decoded bytes need not be UTF-8.
std::string percent_decode(std::string_view text);

// Text as XML or HTML content or attribute value: "&", "<", ">", '"' and "'" as the five entities
// that XML predefines and HTML knows too.
std::string escape_markup(std::string_view text);

} // namespace platform
