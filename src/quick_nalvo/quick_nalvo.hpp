#pragma once
// The quick-capture window ("quick-nalvo", the inbox reader) and the review windows:
// presentation under a readiness handshake with their pages, placement, sizing, dragging,
// the window hooks and the clipboard context.
//
// Presentation, raising and dismissal run on the event-loop thread; the schedule_ functions
// hand them over from any thread. The ReviewState lock is never held across a window call,
// an event, a call into the native bridge or a call of another operation here.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <platform/app.hpp>

#include "quick_nalvo/review_state.hpp"

namespace nalvo {

inline constexpr double kQuickWindowWidth = 676;
inline constexpr double kQuickWindowHeight = 700;

// ---- presenting, toggling, dismissing ----

void present_quick_nalvo_window(platform::App& app, const platform::WindowPtr& window);
void schedule_quick_nalvo_presentation(platform::App& app, platform::WindowPtr window);
// Visible (a failed query counts as hidden) and its entry is presented.
bool is_window_presented(platform::App& app, const platform::Window& window);
bool is_hidden_review_window(const platform::Window& window);
void raise_or_present_window(platform::App& app, platform::WindowPtr window);
void show_quick_nalvo(platform::App& app);
void toggle_quick_nalvo(platform::App& app);
void request_quick_nalvo_review(platform::App& app);
void start_native_inbox_capture(platform::App& app);
void schedule_quick_window_dismiss(platform::App& app, platform::WindowPtr window,
                                   std::optional<std::uint64_t> presentation_id);
void dismiss_quick_window(platform::App& app, const platform::WindowPtr& window,
                          std::optional<std::uint64_t> presentation_id);
// The page's readiness; other callers than quick-capture windows change nothing. The error
// is the broken-lock text.
platform::Status quick_nalvo_ready(platform::App& app, const platform::WindowPtr& window, bool has_session,
                                   bool has_draft);

// ---- placement, sizing, dragging ----

struct WorkArea {
    std::int64_t x = 0;
    std::int64_t y = 0;
    std::int64_t width = 0;
    std::int64_t height = 0;
};
WorkArea work_area_of(const platform::Monitor& monitor);

// The first monitor whose rectangle holds the point (left and top edges included).
std::optional<platform::Monitor> monitor_at(const std::vector<platform::Monitor>& monitors, double x, double y);
// round(logical x scale), halves away from zero, clamped into 0..4294967295.
std::uint32_t physical_length(double logical, double scale);
// The position formula; slot is the entry's cascade slot, none when the label has no entry.
platform::PhysicalPosition quick_window_position_for(bool review, std::optional<std::uint64_t> slot,
                                                     const WorkArea& area, std::uint32_t w, std::uint32_t h);
// The same, looking the slot up under the ReviewState lock.
platform::PhysicalPosition quick_nalvo_window_position(platform::App& app, std::string_view label, const WorkArea& area,
                                                       std::uint32_t w, std::uint32_t h);
// A dragged window's position, pulled back inside the work area.
platform::PhysicalPosition clamp_into_work_area(platform::PhysicalPosition moved, const WorkArea& area, std::uint32_t w,
                                                std::uint32_t h);
void place_quick_nalvo_window(platform::App& app, platform::Window& window);
void quick_nalvo_resize_to_content(platform::App& app, platform::Window& window, double height, bool grow);
platform::Status quick_nalvo_start_dragging(platform::App& app, platform::Window& window);
void quick_nalvo_nalvo_start(platform::Window& window);

// ---- window hooks ----

void on_quick_window_page_load(platform::App& app, const platform::WindowPtr& window,
                               const platform::PageLoadEvent& event);
void on_app_window_event(platform::App& app, const platform::WindowPtr& window, platform::WindowEvent& event);

// ---- clipboard context and clip checks ----

struct ClipboardContext {
    std::string text;
    bool hasImage = false;
    bool isUrl = false;
};
ClipboardContext read_clipboard_context(platform::App& app);
// White space (Unicode White_Space) removed from both ends; invalid UTF-8 is kept as it is.
std::string trim_white_space(std::string_view text);
bool is_url_text(std::string_view text);
platform::Json clipboard_context_json(const ClipboardContext& context);

// ---- review windows ----

platform::Status open_review_windows(platform::App& app, const std::vector<std::string>& delivery_ids);

} // namespace nalvo
