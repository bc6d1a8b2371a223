#pragma once
#include <string>
#include <string_view>

#include <platform/result.hpp>

namespace platform {

// Addresses the shell hands to the system's default handler: http, https, mailto and tel
// only, so a page can never make the desktop run a file or another program's scheme.
Status check_external_url(std::string_view url);

std::string base64_encode(std::string_view bytes);

// "%" and two hexadecimal digits become the byte they spell; a bad escape is kept as it is.
// The decoded bytes need not be UTF-8.
std::string percent_decode(std::string_view text);

} // namespace platform
