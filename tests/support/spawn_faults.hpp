#pragma once
// Failures of program starts: spawn_faults.cpp, linked into a test binary, takes the place of
// the platform's start of another program (process_io.hpp).
namespace nalvo::testing::spawn_faults {

// From now on every start fails with code (EACCES: the program lies on a folder mounted noexec).
void fail(int code);
// The next start kills the process (SIGKILL) instead, as a kill just before it would.
void kill_instead();
void clear();

} // namespace nalvo::testing::spawn_faults
