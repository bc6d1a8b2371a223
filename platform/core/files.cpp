#include <platform/files.hpp>

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <unistd.h>

namespace platform {

std::string os_error_text(int code) { return std::string(std::strerror(code)) + " (os error " + std::to_string(code) + ")"; }

Status write_whole_file(const std::filesystem::path& path, std::string_view bytes, int extra_open_flags) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | extra_open_flags, 0644);
    if (fd < 0) return fail(os_error_text(errno));
    std::size_t done = 0;
    while (done < bytes.size()) {
        auto written = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (written < 0 && errno == EINTR) continue;
        if (written < 0) {
            int code = errno;
            ::close(fd);
            return fail(os_error_text(code));
        }
        done += static_cast<std::size_t>(written);
    }
    if (::close(fd) != 0) return fail(os_error_text(errno));
    return ok();
}

} // namespace platform
