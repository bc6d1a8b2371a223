#pragma once
// Per-window presentation state of the quick-capture and review windows. The lock is held
// only for a short read-modify-write, never across a window call, an event or a call of
// another quick-capture operation.
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include <platform/mutex.hpp>
#include <platform/result.hpp>

namespace nalvo {

struct ReviewEntry {
    std::uint64_t cascade_slot = 0;
    std::uint64_t presentation_id = 0;
    bool presented = false;
    bool ready = false;
    bool show_pending = false;
    bool review_pending = false;
    bool review_delivered = false;
    bool has_session = false;
    bool review_awaiting_session = false;
    bool auto_present_suppressed = false;
    bool review_completed = false;
    bool user_moved = false;
};

using ReviewMap = std::map<std::string, ReviewEntry, std::less<>>;

struct ReviewState {
    platform::Mutex<ReviewMap> entries;
};

// Find-or-insert for changes; plain lookup (no insertion, a missing entry reads as zero) for reads.
ReviewEntry& entry_for_change(ReviewMap& map, std::string_view label);
ReviewEntry entry_for_read(const ReviewMap& map, std::string_view label);

inline constexpr std::string_view kReviewLabelPrefix = "quick-nalvo-review-";

// The shared identifier rule: 1 to 80 ASCII letters, digits and "-".
bool is_request_identifier(std::string_view id);
bool is_review_window_label(std::string_view label);
bool is_quick_nalvo_label(std::string_view label);
platform::Result<std::string> review_window_label(std::string_view delivery_id);

} // namespace nalvo
