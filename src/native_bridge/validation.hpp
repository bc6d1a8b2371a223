#pragma once
// Pure checks of a native request: the method table and the size of the request's compact
// JSON text.
#include <cstddef>
#include <string_view>

#include <platform/json.hpp>

namespace nalvo::native {

// 33 MiB; a request whose compact JSON text is longer is refused.
inline constexpr std::size_t kMaxRequestBytes = 33u * 1024 * 1024;

bool is_native_method(std::string_view method);

// Length of a string as a JSON string literal, quotes included: '"' and '\\' and the controls
// below U+0020 are escaped (the five with a short form in two bytes, the rest as \u00XX),
// every other byte is written as it is.
std::size_t json_string_length(std::string_view text);
// Length of the compact JSON text of the value, counted without building it; the count stops
// once it passes limit (the result is then some value above limit).
std::size_t json_length(const platform::Json& value, std::size_t limit);
// Length of {"id":…,"method":…,"args":…} as compact JSON, stopping once it passes limit.
std::size_t native_request_length(std::string_view id, std::string_view method, const platform::Json& args,
                                  std::size_t limit = kMaxRequestBytes);

} // namespace nalvo::native
