#pragma once
// Write failures for the whole-file writers: file_faults.cpp, linked into a test binary, takes
// the place of the writers' system calls, and writes or syncs of files in a chosen folder fail.
#include <cstddef>
#include <filesystem>

namespace nalvo::testing::file_faults {

enum class Call { write, fsync };

// From now on the given call fails with code for every file in folder (not below it).
void fail_in(const std::filesystem::path& folder, Call call, int code);
// The same for every file at any depth below folder.
void fail_below(const std::filesystem::path& folder, Call call, int code);
// The given call fails with code for the folder itself only, not for the files in it.
void fail_folder(const std::filesystem::path& folder, Call call, int code);
// The next write to a file at any depth below folder puts at most `bytes` of its data on disk,
// and then the process is killed (SIGKILL), as a kill in the middle of a large write leaves it.
void kill_in_write_below(const std::filesystem::path& folder, std::size_t bytes);
void clear();
// How many calls failed since the last fail_in.
int failures();

} // namespace nalvo::testing::file_faults
