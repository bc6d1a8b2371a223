#pragma once
// One table of what the application relies on from a desktop, run against each desktop: the
// test binary for a desktop supplies the Harness and links contract_cases.cpp.
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <platform/app.hpp>

namespace contract {

// A window's place and size, in physical pixels.
struct Geometry {
    platform::PhysicalPosition position;
    platform::PhysicalSize size;
    bool operator==(const Geometry&) const = default;
};

// A window as the display server holds it.
struct ServerView {
    Geometry now;
    // Where it was, and how large, at the moment it was last mapped; empty while it is unmapped.
    std::optional<Geometry> when_mapped;
    // The sizes the window manager lets the user give it.
    platform::PhysicalSize min_size;
    platform::PhysicalSize max_size;
};

class Harness {
public:
    virtual ~Harness() = default;
    // The desktop, made on the calling thread, which becomes the loop thread.
    virtual std::unique_ptr<platform::Backend> make_backend(std::chrono::milliseconds call_limit) = 0;
    // Runs the loop until pred holds; false when the limit passed first.
    virtual bool pump_until(const std::function<bool()>& pred, std::chrono::milliseconds limit) = 0;
    // Whether the desktop itself still holds a window with this label (registered or not).
    virtual bool holds_window(const std::string& label) = 0;
    // Makes the window's page load where the desktop does not load pages by itself.
    virtual void load_page(const std::string& label) { (void)label; }
    // Ends the process of the window's page, as something outside the application would; the
    // reason the desktop is to report for it.
    virtual platform::PageEndReason end_page_process(const std::string& label) = 0;
    // The focus changes the window's page was given, where the desktop records them; empty
    // where the page reports them itself (as a command).
    virtual std::optional<std::vector<bool>> page_focus(const std::string& label) {
        (void)label;
        return std::nullopt;
    }
    // Whether the pointer reaches the window over the whole of it (it does not pass through).
    virtual std::optional<bool> takes_pointer(const std::string& label) = 0;
    // The window as the display server holds it, where the desktop has one and the window has
    // been shown once.
    virtual std::optional<ServerView> server_view(const std::string& label) {
        (void)label;
        return std::nullopt;
    }
    // Monitors the display server (and so a window manager) has that the desktop's own query
    // does not list, each with its whole rectangle as its work area.
    virtual std::vector<platform::Monitor> unlisted_monitors() { return {}; }
};

// Set by the binary's main before the tests run.
void install(std::unique_ptr<Harness> harness);
// Ends the application before the desktop goes.
void uninstall();

} // namespace contract
