/*
 * Helpers over the per-label review map and the label rules. Changes use a lookup that inserts a
 * missing entry, while reads get a copy. The label and identifier checks accept only ASCII
 * letters, digits and hyphens.
 */
#include "quick_nalvo/review_state.hpp"

#include <algorithm>

namespace nalvo {

namespace {
bool is_identifier_byte(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
}
} // namespace

ReviewEntry& entry_for_change(ReviewMap& map, std::string_view label) {
    auto found = map.find(label);
    // The first change of a label inserts a default entry, with zero slot and id and every flag
    // false. The std::less<> comparator lets find take a string_view without building a string.
    if (found == map.end()) found = map.emplace(std::string(label), ReviewEntry{}).first;
    return found->second;
}

ReviewEntry entry_for_read(const ReviewMap& map, std::string_view label) {
    auto found = map.find(label);
    // Returns a copy, so the caller may keep reading it after the lock is released.
    return found == map.end() ? ReviewEntry{} : found->second;
}

bool is_request_identifier(std::string_view id) {
    return !id.empty() && id.size() <= 80 && std::all_of(id.begin(), id.end(), is_identifier_byte);
}

bool is_review_window_label(std::string_view label) {
    // The prefix is 19 characters long, so lengths 20 to 99 leave 1 to 80 identifier bytes. This
    // is the same range that is_request_identifier allows for a delivery id.
    if (label.size() < 20 || label.size() > 99 || !label.starts_with(kReviewLabelPrefix)) return false;
    auto rest = label.substr(kReviewLabelPrefix.size());
    return std::all_of(rest.begin(), rest.end(), is_identifier_byte);
}

bool is_quick_nalvo_label(std::string_view label) { return label == "quick-nalvo" || is_review_window_label(label); }

platform::Result<std::string> review_window_label(std::string_view delivery_id) {
    if (!is_request_identifier(delivery_id)) return platform::fail("Invalid review delivery identifier");
    return std::string(kReviewLabelPrefix) + std::string(delivery_id);
}

} // namespace nalvo
