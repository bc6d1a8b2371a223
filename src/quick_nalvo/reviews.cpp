// Review windows: one per delivery, copied from the inbox reader's configuration, cascaded
// below and to the right of its place, created hidden and shown by their page's readiness.
#include <set>

#include "quick_nalvo/access.hpp"
#include "quick_nalvo/quick_nalvo.hpp"
#include "scripts/window_scripts.hpp"

namespace nalvo {

using quick::lock_reviews;

namespace {

// The smallest slot that no open, uncompleted review window holds.
std::uint64_t free_cascade_slot(const ReviewMap& map) {
    // Example: with slots 0 and 2 held, the loop stops at 1. Completed reviews free their slot
    // even while their entry remains.
    std::set<std::uint64_t> used;
    for (const auto& [label, entry] : map)
        if (is_review_window_label(label) && !entry.review_completed) used.insert(entry.cascade_slot);
    std::uint64_t slot = 0;
    while (used.contains(slot)) ++slot;
    return slot;
}

platform::WindowConfig review_window_config(platform::WindowConfig config, const std::string& label,
                                            const std::string& delivery_id) {
    config.label = label;
    config.url = "/#/quick-nalvo?deliveryId=" + delivery_id;
    config.title = "Nalvo \u2014 Shared Nalvo";
    return config;
}

} // namespace

// Every id is validated first, so one invalid id fails the call before any window exists. Each
// entry is inserted, with its slot and review_pending, before its window is created, so the page's
// readiness finds it. A failed creation removes the entry again, and errors are gathered rather
// than stopping the loop.
platform::Status open_review_windows(platform::App& app, const std::vector<std::string>& delivery_ids) {
    std::vector<std::string> labels;
    for (const auto& id : delivery_ids) labels.push_back(NALVO_TRY(review_window_label(id)));
    const platform::WindowConfig* reader_config = nullptr;
    for (const auto& entry : app.config().windows)
        if (entry.label == "quick-nalvo") reader_config = &entry;
    if (!reader_config) return platform::fail("Quick Nalvo window configuration is missing");

    std::vector<std::string> errors;
    for (std::size_t i = 0; i < labels.size(); ++i) {
        const auto& label = labels[i];
        {
            auto entries = NALVO_TRY(lock_reviews(app));
            // Open already, or a completed review whose entry outlived its window.
            if (entries->contains(label)) continue;
            ReviewEntry entry;
            entry.cascade_slot = free_cascade_slot(*entries);
            entry.review_pending = true;
            entries->emplace(label, entry);
        }
        auto window =
            app.create_window(review_window_config(*reader_config, label, delivery_ids[i]), window_init_script(true));
        if (!window) {
            if (auto entries = lock_reviews(app)) (*entries)->erase(label);
            errors.push_back(window.error());
            continue;
        }
        place_quick_nalvo_window(app, **window);
    }
    // Clears the reader's review_delivered once the loop ends, whatever the outcome of each
    // window.
    if (auto entries = lock_reviews(app)) entry_for_change(**entries, "quick-nalvo").review_delivered = false;

    if (errors.empty()) return platform::ok();
    // When any window failed, a hidden inbox reader is scheduled for presentation before the error
    // is returned.
    if (auto reader = app.get_window("quick-nalvo"); reader && !reader->is_visible().value_or(false))
        schedule_quick_nalvo_presentation(app, reader);
    std::string text;
    // Messages are joined with "; " and no leading separator.
    for (const auto& error : errors) text += (text.empty() ? "" : "; ") + error;
    return platform::fail(text);
}

} // namespace nalvo
