// The file that keeps the emulated per-user registry across runs, loaded at start.
#include <platform/win32_registry.hpp>

#include "fuzz_support.hpp"

using namespace platform::win32;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static nalvo::fuzz::MemoryFile file;
    file.assign(nalvo::fuzz::bytes_of(data, size));
    registry_emulation::reset();
    registry_emulation::use_file(file.path());
    // The start-at-login entry is what the shell reads from it.
    HKEY key = 0;
    if (RegOpenKeyExW(HKEY_CURRENT_USER, u"Software\\Microsoft\\Windows\\CurrentVersion\\Run", 0, KEY_READ, &key) ==
        ERROR_SUCCESS) {
        DWORD type = 0;
        std::vector<BYTE> value;
        (void)RegQueryValueExW(key, u"Nalvo", &type, &value);
        RegCloseKey(key);
    }
    registry_emulation::reset();
    return 0;
}
