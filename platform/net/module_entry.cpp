// libnalvo-net.so's one exported symbol.
#include <platform/net/curl_module.hpp>

// Hands out the linked libcurl table only when the caller asks for exactly kNetModule.version; any
// other version gets null.
extern "C" __attribute__((visibility("default"))) const platform::net::CurlModule* nalvo_net_module(int version) {
    if (version != platform::net::kNetModule.version) return nullptr;
    return &platform::net::linked_curl_module();
}
