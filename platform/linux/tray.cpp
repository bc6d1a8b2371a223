#include "desktop_impl.hpp"

namespace platform::linux_desktop {
class StatusNotifierTray {};
LinuxTray::LinuxTray(LinuxDesktop& desktop) : desktop_(desktop) {}
LinuxTray::~LinuxTray() = default;
Status LinuxTray::create(TraySpec) { return ok(); }
Status LinuxTray::set_item_label(const std::string&, const std::string&) { return ok(); }
}
