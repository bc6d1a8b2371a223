/*
 * Stands in for update_feed_authority with a path kept under trust_mutex. trust_update_authority
 * sets it, and until a test does so it answers nullopt.
 */
#include "support/update_trust.hpp"

#include <mutex>

#include "updates/update_trust.hpp"

namespace nalvo {
namespace {

std::mutex trust_mutex;
std::optional<std::filesystem::path> trusted_authority;

} // namespace

void testing::trust_update_authority(const std::filesystem::path& certificate) {
    std::lock_guard lock(trust_mutex);
    trusted_authority = certificate;
}

std::optional<std::filesystem::path> update_feed_authority() {
    std::lock_guard lock(trust_mutex);
    return trusted_authority;
}

} // namespace nalvo
