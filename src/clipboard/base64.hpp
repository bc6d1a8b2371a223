#pragma once
// The clipboard's Base64 is the platform's strict decoder.
#include <platform/url.hpp>

namespace nalvo::clipboard {

using platform::base64_decode;

} // namespace nalvo::clipboard
