// The installed program's HTTP: libnalvo-net.so beside the executable.
#include <platform/net/curl_module.hpp>

const platform::net::CurlModule* platform::net::default_curl_module() {
    return modules::load_module_beside_executable<CurlModule>(kNetModule);
}
