/*
 * Turns each path string into an absolute, lexically normalized path, keeping the input order, and
 * fails the whole list at the first one that is empty, cannot be made absolute, or does not exist.
 */
#include <platform/services.hpp>

namespace platform {

Result<std::vector<std::filesystem::path>> resolve_reveal_paths(const std::vector<std::string>& paths) {
    std::vector<std::filesystem::path> resolved;
    resolved.reserve(paths.size());
    for (const auto& text : paths) {
        std::error_code error;
        auto path = std::filesystem::absolute(std::filesystem::path(text), error);
        if (error || text.empty()) return fail("path doesn't exist");
        if (!std::filesystem::exists(path, error) || error) return fail("path doesn't exist");
        resolved.push_back(path.lexically_normal());
    }
    return resolved;
}

} // namespace platform
