/*
 * Builds a window's initialization script: the page globals, then the embedded shell script, and
 * then the quick-capture bridge when requested.
 */
#include "scripts/window_scripts.hpp"

#include "scripts/embedded.hpp"

namespace nalvo {

std::string window_init_script(bool with_bridge) {
    std::string script;
    script += "window.__NALVO_DESKTOP_PLATFORM__ = \"windows\";\n";
    script += "window.__NALVO_DISTRIBUTION_CHANNEL__ = \"direct\";\n";
    script += scripts::shell();
    if (with_bridge) script += scripts::quick_bridge();
    return script;
}

} // namespace nalvo
