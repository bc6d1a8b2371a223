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

// Why a window's page process ended, as the engine tells it.
enum class PageEndReason { crashed, exceeded_memory, terminated };

// The desktop's own page, shown in a window in place of the app's (Window::show_stopped_page).
struct StoppedPage {
    std::string title;
    std::string message;
    std::string button;  // the label of its one button, which loads the window's page again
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
    // Loads the window's configured page anew, as at its creation (in a new page process when
    // the old one ended); its page-load events follow as for any load.
    virtual Status reload() = 0;
    // Puts a page of the desktop's own in place of the app's: nothing of the app's assets is
    // read for it, and its load is not reported as a page load. Its button loads the window's
    // page anew as reload() does.
    virtual Status show_stopped_page(const StoppedPage& page) = 0;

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
// page_process_ended: the process that ran the window's page is gone (the window stays, blank)
// for any reason but the application closing the window.
class WindowEvent {
public:
    enum class Kind { close_requested, destroyed, focused, page_process_ended };
    WindowEvent(Kind kind, bool focused = false) : kind_(kind), focused_(focused) {}
    static WindowEvent page_process_ended(PageEndReason reason) {
        WindowEvent event(Kind::page_process_ended);
        event.reason_ = reason;
        return event;
    }
    Kind kind() const { return kind_; }
    bool focused() const { return focused_; }
    PageEndReason end_reason() const { return reason_; }
    void prevent_close() { prevented_ = true; }
    bool close_prevented() const { return prevented_; }

private:
    Kind kind_;
    bool focused_;
    PageEndReason reason_ = PageEndReason::crashed;
    bool prevented_ = false;
};

} // namespace platform
