#pragma once
// A test build's update trust: update_trust.cpp, linked into a test program, takes the place of
// the shell's (src/updates/update_trust.hpp), and the shell's updater trusts the authority named
// here instead of the system's.
#include <filesystem>

namespace nalvo::testing {

void trust_update_authority(const std::filesystem::path& certificate);

} // namespace nalvo::testing
