#include "native_bridge/native_state.hpp"

#include <vector>

#include "native_bridge/testing.hpp"

namespace nalvo::native {

namespace {
// The current maps. Replaced only by the test reset, which leaves the old set allocated so a
// worker that outlived its test never touches freed memory.
std::atomic<NativeState*> current{nullptr};
} // namespace

NativeState& state() {
    auto* maps = current.load(std::memory_order_acquire);
    if (maps) return *maps;
    auto* fresh = new NativeState();
    if (current.compare_exchange_strong(maps, fresh, std::memory_order_acq_rel)) return *fresh;
    delete fresh;
    return *maps;
}

} // namespace nalvo::native

namespace nalvo::testing {

void reset_native_state() {
    static auto* retired = new std::vector<native::NativeState*>();
    auto* old = native::current.exchange(new native::NativeState(), std::memory_order_acq_rel);
    if (old) retired->push_back(old);
}

native::NativeState& native_state() { return native::state(); }

} // namespace nalvo::testing
