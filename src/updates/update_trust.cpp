// Alone in its translation unit so that a test build can link its own version in.
#include "updates/update_trust.hpp"

namespace nalvo {

std::optional<std::filesystem::path> update_feed_authority() { return std::nullopt; }

} // namespace nalvo
