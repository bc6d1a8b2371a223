#pragma once
#include <string>

namespace nalvo {

// The initialization script of a window: the page globals, the shell script and, for the
// quick-capture and review windows, the quick-capture bridge.
std::string window_init_script(bool with_bridge);

} // namespace nalvo
