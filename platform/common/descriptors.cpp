/*
 * Raises the process's soft open-file limit to its hard limit, and counts how many descriptors
 * below the soft limit are still free by listing /proc/self/fd. check_window_descriptors compares
 * that count with a fixed reserve plus a cost for each open window; when the count cannot be
 * found, the check passes.
 */
#include <platform/descriptors.hpp>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <limits>
#include <string>

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

namespace platform {

Status raise_descriptor_limit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return fail(std::string("getrlimit: ") + std::strerror(errno));
    // Already at the hard limit: there is nothing to raise.
    if (limit.rlim_cur >= limit.rlim_max) return ok();
    limit.rlim_cur = limit.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) return fail(std::string("setrlimit: ") + std::strerror(errno));
    return ok();
}

std::optional<std::size_t> free_descriptors() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return std::nullopt;
    if (limit.rlim_cur == RLIM_INFINITY) return std::numeric_limits<std::size_t>::max();
    int listing = ::open("/proc/self/fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // Not even the listing's own descriptor was left.
    if (listing < 0) return errno == EMFILE || errno == ENFILE ? std::optional<std::size_t>(0) : std::nullopt;
    DIR* dir = ::fdopendir(listing);
    if (!dir) {
        ::close(listing);
        return std::nullopt;
    }
    // Only numbers below the limit count: a new descriptor always takes the lowest free one.
    std::size_t used = 0;
    while (dirent* entry = ::readdir(dir)) {
        std::string_view name = entry->d_name;
        rlim_t fd = 0;
        auto [end, error] = std::from_chars(name.data(), name.data() + name.size(), fd);
        if (error != std::errc() || end != name.data() + name.size()) continue;
        // The listing's own descriptor is left out because it is closed before returning; "." and
        // ".." fail the number parse. With a limit of 1024 and descriptors 0 to 9 open, 1014 are
        // free.
        if (fd < limit.rlim_cur && fd != static_cast<rlim_t>(listing)) ++used;
    }
    ::closedir(dir);
    return used >= limit.rlim_cur ? 0 : static_cast<std::size_t>(limit.rlim_cur - used);
}

Status check_window_descriptors(std::size_t open_windows) {
    auto left = free_descriptors();
    // An unknown count lets the window be built.
    if (left && *left < kWindowDescriptorReserve + kDescriptorsAfterBuild * open_windows)
        return fail(std::string(kDescriptorsShortText));
    return ok();
}

} // namespace platform
