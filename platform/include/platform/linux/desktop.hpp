#pragma once
// The real desktop: GTK 3 on X11 (also under XWayland) with one WebKitGTK 4.1 webview per
// window, the app's assets and commands on the "nalvo" scheme, and the freedesktop
// services (StatusNotifierItem tray, GIO opener, GtkClipboard, X11 key grabs, XDG folders).
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <platform/backend.hpp>

namespace platform::linux_desktop {

struct DesktopOptions {
    // Test knob: every window gets this command token instead of a random one, so a test
    // can play a hostile frame that knows the token. Empty in the shell.
    std::string fixed_ipc_token;
    // Copies the pages' console messages to stdout (test hosts, debugging).
    bool console_to_stdout = false;
    // Test knob: how long a call from another thread waits for the event loop (0: the
    // default), so a test can stall the loop past it.
    std::chrono::milliseconds call_limit{0};
};

// Opens the display and the GTK main loop on the calling thread, which becomes the loop
// thread. Without a usable X display it says so on stderr and ends the process (status 1).
std::unique_ptr<Backend> create_backend(std::vector<std::string> args);
std::unique_ptr<Backend> create_backend(std::vector<std::string> args, DesktopOptions options);

} // namespace platform::linux_desktop
