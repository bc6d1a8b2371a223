// libsodium's functions as the table the signature check calls through.
#include <sodium.h>

#include <platform/sodium_module.hpp>

const platform::SodiumModule& platform::linked_sodium_module() {
    static const SodiumModule table{
        .init = &sodium_init,
        .generichash = &crypto_generichash,
        .sign_verify_detached = &crypto_sign_verify_detached,
    };
    return table;
}
