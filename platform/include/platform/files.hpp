#pragma once
#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <platform/result.hpp>

namespace platform {

// "<description> (os error N)", the form file-system failures reach the page in.
std::string os_error_text(int code);

// A file being written in its folder and not yet visible under its final name. Without a
// temporary name it has none at all (O_TMPFILE), so a process that dies while writing leaves
// nothing behind; where the file system cannot do that, a hidden unique name stands in. The
// file is removed again unless it is published.
class PendingFile {
public:
    static Result<PendingFile> create(const std::filesystem::path& folder, mode_t mode = 0644);
    // Under the given temporary name, created or truncated (a link there is not followed). It is
    // removed on a failure, but for a failed rename, which leaves it complete under that name.
    static Result<PendingFile> create_named(const std::filesystem::path& temp, mode_t mode = 0644);

    PendingFile(PendingFile&& other) noexcept;
    PendingFile& operator=(PendingFile&&) = delete;
    ~PendingFile();

    // Every byte is written or the error is returned.
    Status write(std::string_view bytes);
    // Makes the bytes durable and puts the file in place of target, replacing what was there.
    Status replace(const std::filesystem::path& target);
    // The same, but never replacing: false, and the file still pending, when target exists.
    Result<bool> publish_new(const std::filesystem::path& target);

private:
    PendingFile(int fd, std::filesystem::path folder, std::filesystem::path temp, bool named);
    Status sync();
    Result<std::filesystem::path> link_under_temporary_name();
    void discard();

    int fd_ = -1;
    std::filesystem::path folder_;
    std::filesystem::path temp_;  // empty while the file has no name
    bool named_ = false;  // temp_ is the caller's fixed name
    bool synced_ = false;
};

struct ReplaceOptions {
    mode_t mode = 0644;
    // A fixed temporary name instead of none; a failed rename leaves it behind, no other failure.
    std::optional<std::filesystem::path> temp;
};

// Writes a whole file so that it either holds all of the bytes or keeps its old content: the
// bytes go to a new file in the same folder, which is synced and renamed over the old one, and
// the folder is synced after. Every failure is returned.
Status replace_file(const std::filesystem::path& path, std::string_view bytes, const ReplaceOptions& options = {});

// Creates a file that must not exist yet (a link there counts as existing) with all of the
// bytes: they are written and synced without a name, which the file takes only once complete,
// so no reader and no process that dies halfway leaves part of it under that name.
Status create_new_file(const std::filesystem::path& path, std::string_view bytes, mode_t mode = 0644);

// The system calls the writers above make, one translation unit of their own so that a test
// binary can link its own versions in and make them fail.
namespace file_io {
ssize_t write(int fd, const void* data, std::size_t size);
int fsync(int fd);
} // namespace file_io

} // namespace platform
