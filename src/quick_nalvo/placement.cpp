// Placement on the monitor under the cursor, resizing to the page's content, dragging and
// the capture overlay. Positions and work areas are physical pixels; the nominal size is
// logical and scaled by the monitor.
#include <algorithm>
#include <cmath>

#include "quick_nalvo/access.hpp"
#include "quick_nalvo/quick_nalvo.hpp"

namespace nalvo {

using quick::lock_reviews;

namespace {

// Offset in physical pixels between cascaded review windows. Slot s moves a window by 28 × (s mod
// 8 + 1), so slots 0 to 7 step from 28 to 224 and slot 8 starts over at 28.
constexpr std::int64_t kCascadeStep = 28;
constexpr std::uint64_t kCascadePeriod = 8;
// The quick window's top sits this fraction of the work area's height below its top edge: 194 px
// on a 1080 px area, truncated from 194.4.
constexpr double kTopFraction = 0.18;
// Smallest content height accepted, in logical pixels; larger requests are still capped by the
// work area.
constexpr double kMinContentHeight = 160;

// The window's monitor, else the primary one; none when neither can be had.
std::optional<platform::Monitor> monitor_for_resize(platform::App& app, const platform::Window& window) {
    // current_monitor can fail or succeed with no monitor; both cases fall back to the primary
    // monitor.
    auto current = window.current_monitor();
    if (current && *current) return **current;
    return app.primary_monitor();
}

platform::PhysicalPosition content_resize_position(platform::App& app, std::string_view label, const WorkArea& area,
                                                   double scale, double height,
                                                   std::optional<platform::PhysicalPosition> moved) {
    auto w = physical_length(kQuickWindowWidth, scale);
    auto h = physical_length(height, scale);
    // A window the user moved is only clamped at its spot. Otherwise the default or cascaded
    // position is recomputed for the new size, so the window follows its height.
    if (moved) return clamp_into_work_area(*moved, area, w, h);
    return quick_nalvo_window_position(app, label, area, w, h);
}

} // namespace

WorkArea work_area_of(const platform::Monitor& monitor) {
    return {monitor.work_area_position.x, monitor.work_area_position.y, monitor.work_area_size.width,
            monitor.work_area_size.height};
}

// Bounds are half-open: a point at x = left + width belongs to the neighbouring monitor. The first
// match in list order wins, and a point outside every monitor gives none.
std::optional<platform::Monitor> monitor_at(const std::vector<platform::Monitor>& monitors, double x, double y) {
    for (const auto& monitor : monitors) {
        std::int64_t left = monitor.position.x;
        std::int64_t top = monitor.position.y;
        std::int64_t right = left + monitor.size.width;
        std::int64_t bottom = top + monitor.size.height;
        if (static_cast<double>(left) <= x && x < static_cast<double>(right) && static_cast<double>(top) <= y &&
            y < static_cast<double>(bottom))
            return monitor;
    }
    return std::nullopt;
}

// Rounds to the nearest pixel and saturates: zero for non-positive or NaN input, 4294967295 at or
// above that value. For example 420 logical at scale 1.25 gives 525.
std::uint32_t physical_length(double logical, double scale) {
    double value = std::round(logical * scale);
    if (!(value > 0)) return 0;  // NaN included
    if (value >= 4294967295.0) return 4294967295u;
    return static_cast<std::uint32_t>(value);
}

platform::PhysicalPosition quick_window_position_for(bool review, std::optional<std::uint64_t> slot,
                                                     const WorkArea& area, std::uint32_t w, std::uint32_t h) {
    std::int64_t offset = kCascadeStep * (slot ? static_cast<std::int64_t>(*slot % kCascadePeriod) + 1 : 1);
    std::int64_t width = w;
    std::int64_t height = h;
    // Centred horizontally; the inbox reader's path below returns x0 without clamping it to the
    // area.
    std::int64_t x0 = area.x + (area.width - width) / 2;
    std::int64_t ymax = area.y + std::max<std::int64_t>(0, area.height - height);
    auto top = static_cast<std::int64_t>(static_cast<double>(area.height) * kTopFraction);
    // y0 lies between area.y and ymax; a window taller than the area makes ymax equal area.y.
    std::int64_t y0 = std::max(area.y, std::min(area.y + top, ymax));
    // The inbox reader gets no cascade, while review windows add the slot's offset on both axes.
    // For example, slot 2 with a 600×400 window on a 1920×1080 area at the origin gives x0 = 660,
    // y0 = 194 and an offset of 84, hence (744, 278).
    if (!review) return {static_cast<int>(x0), static_cast<int>(y0)};
    std::int64_t xmax = area.x + std::max<std::int64_t>(0, area.width - width);
    std::int64_t x = std::max(area.x, std::min(x0 + offset, xmax));
    std::int64_t y = std::max(area.y, std::min(y0 + offset, ymax));
    return {static_cast<int>(x), static_cast<int>(y)};
}

platform::PhysicalPosition quick_nalvo_window_position(platform::App& app, std::string_view label, const WorkArea& area,
                                                       std::uint32_t w, std::uint32_t h) {
    std::optional<std::uint64_t> slot;
    // Without an entry, or with the lock unavailable, slot stays none, which still cascades a
    // review window by one step.
    if (auto entries = lock_reviews(app)) {
        auto found = (*entries)->find(label);
        if (found != (*entries)->end()) slot = found->second.cascade_slot;
    }
    return quick_window_position_for(is_review_window_label(label), slot, area, w, h);
}

// The window is kept wholly inside the area where it fits; a window larger than the area is pinned
// to the area's top-left corner on that axis.
platform::PhysicalPosition clamp_into_work_area(platform::PhysicalPosition moved, const WorkArea& area, std::uint32_t w,
                                                std::uint32_t h) {
    std::int64_t xmax = area.x + std::max<std::int64_t>(0, area.width - static_cast<std::int64_t>(w));
    std::int64_t ymax = area.y + std::max<std::int64_t>(0, area.height - static_cast<std::int64_t>(h));
    std::int64_t x = std::clamp<std::int64_t>(moved.x, area.x, xmax);
    std::int64_t y = std::clamp<std::int64_t>(moved.y, area.y, ymax);
    return {static_cast<int>(x), static_cast<int>(y)};
}

// Uses the monitor under the cursor, else the primary; with neither, the window stays where it is.
// The nominal size converted to physical pixels feeds only the position, and the size itself is
// not set here.
void place_quick_nalvo_window(platform::App& app, platform::Window& window) {
    std::optional<platform::Monitor> monitor;
    if (auto cursor = app.cursor_position())
        monitor = monitor_at(app.monitors(), static_cast<double>(cursor->x), static_cast<double>(cursor->y));
    if (!monitor) monitor = app.primary_monitor();
    if (!monitor) return;
    auto w = physical_length(kQuickWindowWidth, monitor->scale_factor);
    auto h = physical_length(kQuickWindowHeight, monitor->scale_factor);
    (void)window.set_position(quick_nalvo_window_position(app, window.label(), work_area_of(*monitor), w, h));
}

void quick_nalvo_resize_to_content(platform::App& app, platform::Window& window, double height, bool grow) {
    const auto& label = window.label();
    if (!is_quick_nalvo_label(label) || !std::isfinite(height)) return;
    auto monitor = monitor_for_resize(app, window);
    if (!monitor) return;
    auto area = work_area_of(*monitor);
    double scale = monitor->scale_factor;
    // target is logical: at least 160 and at most the work area's height in logical pixels. On a
    // 1080 px area at scale 2, a height of 100 gives 160 and 900 gives 540.
    double target = std::min(static_cast<double>(area.height) / scale, std::max(height, kMinContentHeight));

    bool user_moved = false;
    if (auto entries = lock_reviews(app)) user_moved = entry_for_read(**entries, label).user_moved;
    std::optional<platform::PhysicalPosition> moved;
    // An unreadable position leaves moved empty, and the default placement is used instead.
    if (user_moved)
        if (auto position = window.outer_position()) moved = *position;

    auto position = content_resize_position(app, label, area, scale, target, moved);
    // With grow, the height stretches to the work area's bottom from the top found for the first
    // target. The position is then recomputed for that larger size.
    if (grow) {
        // All the room down to the work area's bottom, from where the top now is.
        std::int64_t room = std::max<std::int64_t>(0, area.y + area.height - position.y);
        // A scale of zero makes reach infinite or NaN, which the check below discards and so keeps
        // the first target.
        double reach = std::floor(static_cast<double>(room) / scale);
        if (std::isfinite(reach)) {
            target = std::max(target, reach);
            position = content_resize_position(app, label, area, scale, target, moved);
        }
    }
    (void)window.set_size({kQuickWindowWidth, target});
    (void)window.set_position(position);
}

// user_moved is set only after start_dragging succeeds; from then on content resizes keep the
// window where the user put it. A broken review lock fails the command after the drag has already
// begun.
platform::Status quick_nalvo_start_dragging(platform::App& app, platform::Window& window) {
    if (!is_quick_nalvo_label(window.label())) return platform::fail("Only Quick Nalvo windows can be dragged here");
    NALVO_TRY(window.start_dragging());
    auto entries = NALVO_TRY(lock_reviews(app));
    entry_for_change(*entries, window.label()).user_moved = true;
    return platform::ok();
}

void quick_nalvo_nalvo_start(platform::Window& window) {
    // Cursor events are set to pass through even when no monitor is found and the window is not
    // stretched.
    if (!is_quick_nalvo_label(window.label())) return;
    // The overlay covers the whole monitor, not only its work area.
    auto monitor = window.current_monitor();
    if (monitor && *monitor) {
        (void)window.set_position((*monitor)->position);
        (void)window.set_physical_size((*monitor)->size);
    }
    (void)window.set_ignore_cursor_events(true);
}

} // namespace nalvo
