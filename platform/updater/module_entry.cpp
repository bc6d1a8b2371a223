// libnalvo-verify.so's one exported symbol.
#include <platform/sodium_module.hpp>

// Hands out the linked libsodium table only when the caller asks for exactly
// kVerifyModule.version; any other version gets null.
extern "C" __attribute__((visibility("default"))) const platform::SodiumModule* nalvo_verify_module(int version) {
    if (version != platform::kVerifyModule.version) return nullptr;
    return &platform::linked_sodium_module();
}
