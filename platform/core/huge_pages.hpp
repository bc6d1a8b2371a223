#pragma once
#include <cstddef>
#include <cstdint>

#include <sys/mman.h>

namespace platform {

// A large buffer is fresh memory, and faulting it in a page of 4 KiB at a time can cost more
// than the work that fills it: huge pages are asked for where the buffer spans them, before it
// is first touched (a hint the kernel may ignore).
inline void prefer_huge_pages(const void* data, std::size_t size) {
#if defined(MADV_HUGEPAGE)
    constexpr std::uintptr_t kHuge = 2u << 20;
    if (size < 4 * kHuge) return;
    auto first = (reinterpret_cast<std::uintptr_t>(data) + kHuge - 1) & ~(kHuge - 1);
    auto last = (reinterpret_cast<std::uintptr_t>(data) + size) & ~(kHuge - 1);
    if (last > first) ::madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
#else
    (void)data, (void)size;
#endif
}

} // namespace platform
