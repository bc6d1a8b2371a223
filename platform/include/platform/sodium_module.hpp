#pragma once
// libsodium behind libnalvo-verify.so: the calls of the update signature check, as one table.
#include <cstddef>

#include <platform/module.hpp>

namespace platform {

inline constexpr modules::ModuleFile kVerifyModule{"signature", "libnalvo-verify.so", "nalvo_verify_module", 1};

struct SodiumModule {
    int (*init)();
    int (*generichash)(unsigned char* out, std::size_t out_length, const unsigned char* in,
                       unsigned long long in_length, const unsigned char* key, std::size_t key_length);
    int (*sign_verify_detached)(const unsigned char* signature, const unsigned char* message,
                                unsigned long long message_length, const unsigned char* public_key);
};

// Loaded and initialised on first use; null when the module is missing, broken or cannot
// initialise (no entropy source).
const SodiumModule* sodium_module();
const SodiumModule& linked_sodium_module();
const SodiumModule* default_sodium_module();

namespace testing {
void use_sodium_module(const SodiumModule* module);
} // namespace testing

} // namespace platform
