#pragma once
// The process's file descriptors against its limit (RLIMIT_NOFILE). A desktop window takes a
// handful of them (its web view's process and the connections to it), and the engine ends the
// process when it cannot spawn a view's process, so window creation first checks what is left.
#include <cstddef>
#include <optional>
#include <string_view>

#include <platform/result.hpp>

namespace platform {

// Raises the soft limit to the hard one, as desktop programs do at start; the limit stays as
// it was when the system refuses.
Status raise_descriptor_limit();

// How many more descriptors the process can open before it meets its soft limit: the free
// numbers below it. None when the system does not say (no /proc).
std::optional<std::size_t> free_descriptors();

// What a window's web view takes, measured on WebKitGTK 4.1 (2.50): its process spawn needs 6
// free descriptors at its peak and leaves 3 held when the window has been built; once its page
// has loaded and painted, the view holds 4 to 6. The up to 3 it takes after being built arrive
// while the next windows of a batch are being built, so each open window counts as holding
// them already, taken or not.
inline constexpr std::size_t kDescriptorsAfterBuild = 3;
// The new view's spawn, and 18 beside it for the shell's own work (a transfer, a file written
// whole, a recording, the sign-in server), which would otherwise fail or end the process when
// a thread cannot get a descriptor for its wake-up pipe.
inline constexpr std::size_t kWindowDescriptorReserve = 24;
inline constexpr std::string_view kDescriptorsShortText = "Not enough file descriptors are left to open another window";

// Fails with kDescriptorsShortText when fewer than kWindowDescriptorReserve descriptors would
// be free once the open windows have taken what they still take; passes when the system does
// not say.
Status check_window_descriptors(std::size_t open_windows);

} // namespace platform
