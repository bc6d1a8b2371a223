#pragma once
// Write failures for the whole-file writers: file_faults.cpp, linked into a test binary, takes
// the place of the writers' system calls, and writes or syncs of files in a chosen folder fail.
#include <filesystem>

namespace nalvo::testing::file_faults {

enum class Call { write, fsync };

// From now on the given call fails with code for every file in folder (not below it).
void fail_in(const std::filesystem::path& folder, Call call, int code);
void clear();
// How many calls failed since the last fail_in.
int failures();

} // namespace nalvo::testing::file_faults
