#pragma once
// The per-user registry (HKEY_CURRENT_USER) as the shell calls it, emulated with its
// semantics: keys open by path case-insensitively, handles that must be closed, values with a
// type and raw bytes, and error codes for what is missing. The backend chooses a file that
// keeps the keys across runs; without one they live for the process.
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include <platform/win32_clipboard.hpp>  // DWORD and the error codes the Win32 emulation shares

namespace platform::win32 {

// LONG on Windows; the registry's codes are never negative, so they share DWORD's codes here.
using LSTATUS = DWORD;
using REGSAM = std::uint32_t;
using BYTE = std::uint8_t;
using HKEY = std::intptr_t;

inline constexpr DWORD ERROR_FILE_NOT_FOUND = 2;
inline constexpr DWORD ERROR_WRITE_FAULT = 29;
inline constexpr HKEY HKEY_CURRENT_USER = static_cast<HKEY>(0x80000001);
inline constexpr REGSAM KEY_READ = 0x20019;
inline constexpr REGSAM KEY_SET_VALUE = 0x0002;
inline constexpr DWORD REG_OPTION_NON_VOLATILE = 0;
inline constexpr DWORD REG_SZ = 1;
inline constexpr DWORD REG_CREATED_NEW_KEY = 1;
inline constexpr DWORD REG_OPENED_EXISTING_KEY = 2;

LSTATUS RegOpenKeyExW(HKEY key, const std::u16string& sub_key, DWORD options, REGSAM sam, HKEY* result);
LSTATUS RegCreateKeyExW(HKEY key, const std::u16string& sub_key, DWORD reserved, const char16_t* class_name,
                        DWORD options, REGSAM sam, const void* security, HKEY* result, DWORD* disposition);
LSTATUS RegSetValueExW(HKEY key, const std::u16string& value_name, DWORD reserved, DWORD type, const BYTE* data,
                       DWORD size);
// The value's type and bytes (the emulation's stand-in for RegQueryValueExW).
LSTATUS RegQueryValueExW(HKEY key, const std::u16string& value_name, DWORD* type, std::vector<BYTE>* data);
LSTATUS RegCloseKey(HKEY key);

namespace registry_emulation {
// Where HKEY_CURRENT_USER is kept; loads what an earlier run stored there.
void use_file(const std::filesystem::path& file);
// Makes every later call of "RegOpenKeyExW", "RegCreateKeyExW" or "RegSetValueExW" fail.
void fail(const std::string& function, LSTATUS status);
void clear_failures();
int open_handles();
void reset();
} // namespace registry_emulation

} // namespace platform::win32
