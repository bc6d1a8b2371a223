// Tests and tools: libcurl linked into the program.
#include <platform/net/curl_module.hpp>

const platform::net::CurlModule* platform::net::default_curl_module() { return &linked_curl_module(); }
