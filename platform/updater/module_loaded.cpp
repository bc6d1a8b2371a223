// The installed program's signature check: libnalvo-verify.so beside the executable.
#include <platform/sodium_module.hpp>

const platform::SodiumModule* platform::default_sodium_module() {
    return modules::load_module_beside_executable<SodiumModule>(kVerifyModule);
}
