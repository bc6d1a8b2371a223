#pragma once
// Test-only controls of the request channel's process-wide state. Nothing in the shell calls
// these; tests use them to start every case from empty maps and to reach failure paths.
#include "native_bridge/native_state.hpp"

namespace nalvo::testing {

// Fresh empty maps and no application handle. Call only when no request of an earlier case
// is still running; the old maps are left allocated for any straggler.
void reset_native_state();
// The current maps, for breaking a lock on purpose.
native::NativeState& native_state();
// Makes the dispatch behave as if the system refused to start a worker thread.
void fail_worker_start(bool fail);

} // namespace nalvo::testing
