#pragma once
// The certificate authority that the update feed's certificate is checked against in place of
// the system's. The program has none (update_trust.cpp, alone in its translation unit); a test
// build links its own version in (tests/support/update_trust.cpp) to trust the authority of a
// feed of its own.
#include <filesystem>
#include <optional>

namespace nalvo {

std::optional<std::filesystem::path> update_feed_authority();

} // namespace nalvo
