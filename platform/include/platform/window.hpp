#pragma once
// A window of the shell and the desktop geometry around it.
//
// Threads: every member may be called from any thread. The work itself runs on the event-loop
// thread: called there, a member runs at once; called from another thread, it waits until the
// loop has run it and returns its real status (calls from one thread keep their order). A loop
// that does not get to it within the desktop's limit makes it fail with "the desktop's event
// loop did not answer in time", and then it has no effect.
// A window that was destroyed answers every operation and query with "window destroyed".
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <platform/context.hpp>
#include <platform/result.hpp>

namespace platform {

struct PhysicalPosition {
    int x = 0;
    int y = 0;
    bool operator==(const PhysicalPosition&) const = default;
};
struct PhysicalSize {
    unsigned width = 0;
    unsigned height = 0;
    bool operator==(const PhysicalSize&) const = default;
};
struct LogicalSize {
    double width = 0;
    double height = 0;
};

struct Monitor {
    std::string name;
    PhysicalPosition position;
    PhysicalSize size;
    PhysicalPosition work_area_position;
    PhysicalSize work_area_size;
    double scale_factor = 1.0;
};

class Window {
public:
    virtual ~Window() = default;
    virtual const std::string& label() const = 0;          // fixed at creation, no wait
    virtual const WindowConfig& config() const = 0;        // fixed at creation, no wait

    virtual Status show() = 0;
    virtual Status hide() = 0;
    virtual Status set_focus() = 0;
    virtual Status unminimize() = 0;
    virtual Status set_decorations(bool on) = 0;
    virtual Status set_position(PhysicalPosition position) = 0;
    virtual Status set_size(LogicalSize size) = 0;
    virtual Status set_physical_size(PhysicalSize size) = 0;
    virtual Status set_ignore_cursor_events(bool ignore) = 0;
    virtual Status start_dragging() = 0;
    // As if the user closed it: the close request reaches the application (which destroys the
    // window unless a hook prevented it) before close() returns.
    virtual Status close() = 0;
    // No close request; the destroyed event reaches the application before destroy() returns.
    virtual Status destroy() = 0;

    // Queries read the desktop's state now; a change asked for a moment ago (a size, a
    // focus) may reach it only after the desktop has acted on it.
    virtual Result<bool> is_visible() const = 0;
    virtual Result<bool> is_focused() const = 0;
    virtual Result<bool> is_minimized() const = 0;
    virtual Result<PhysicalPosition> outer_position() const = 0;
    virtual Result<PhysicalSize> outer_size() const = 0;
    virtual Result<PhysicalSize> inner_size() const = 0;
    virtual Result<double> scale_factor() const = 0;
    virtual Result<std::optional<Monitor>> current_monitor() const = 0;
};

using WindowPtr = std::shared_ptr<Window>;

enum class PageLoadStage { started, finished };

struct PageLoadEvent {
    PageLoadStage stage;
    std::string url;
};

// Close requests can be vetoed; the other events are notices. They come on the loop thread.
class WindowEvent {
public:
    enum class Kind { close_requested, destroyed, focused };
    WindowEvent(Kind kind, bool focused = false) : kind_(kind), focused_(focused) {}
    Kind kind() const { return kind_; }
    bool focused() const { return focused_; }
    void prevent_close() { prevented_ = true; }
    bool close_prevented() const { return prevented_; }

private:
    Kind kind_;
    bool focused_;
    bool prevented_ = false;
};

} // namespace platform
