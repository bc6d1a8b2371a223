// Tests and tools: libsodium linked into the program.
#include <platform/sodium_module.hpp>

const platform::SodiumModule* platform::default_sodium_module() { return &linked_sodium_module(); }
