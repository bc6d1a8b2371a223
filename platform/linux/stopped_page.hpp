#pragma once
// The page the desktop shows in a window whose page it gave up on: built here from the shell's
// words, held in memory and loaded as it is, so it needs nothing of the app (whose own page may
// be what keeps failing) and nothing from the asset server.
#include <string>
#include <string_view>

#include <platform/window.hpp>

namespace platform::linux_desktop {

// The whole document: the title, the message and a button whose press loads `page_uri` (the
// window's own page, an address of the app's origin).
std::string stopped_page_html(const StoppedPage& page, std::string_view page_uri);

} // namespace platform::linux_desktop
