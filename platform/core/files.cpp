/*
 * Writes files so that the target holds either its old content or the complete new content.
 * PendingFile opens an unnamed O_TMPFILE file in the target's folder, a hidden unique name where
 * that is unsupported, or a name chosen by the caller. write() fills the file. replace() then
 * syncs it, names it if needed and renames it over the target, while publish_new() places it only
 * at a free name. Both sync the folder afterwards. discard(), also run by the destructor, closes
 * the descriptor and unlinks any temporary name still held.
 */
#include <platform/files.hpp>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <random>

#include <fcntl.h>
#include <unistd.h>

namespace platform {

namespace fs = std::filesystem;

// For example, ENOENT gives "No such file or directory (os error 2)" in the C locale.
std::string os_error_text(int code) {
    return std::string(std::strerror(code)) + " (os error " + std::to_string(code) + ")";
}

namespace {

std::unexpected<std::string> errno_failure() { return fail(os_error_text(errno)); }

fs::path folder_of(const fs::path& path) {
    auto folder = path.parent_path();
    return folder.empty() ? fs::path(".") : folder;
}

// A name no other writer picks: this process, a counter and a random part.
fs::path unique_temporary_name(const fs::path& folder) {
    static std::atomic<std::uint64_t> counter{0};
    // The salt is drawn once per process and the counter grows with each call, so names differ
    // between calls and, with the pid, between processes.
    static const std::uint64_t salt = std::random_device{}();
    char name[80];
    std::snprintf(name, sizeof name, ".nalvo-%ld-%llx-%llx.tmp", static_cast<long>(::getpid()),
                  static_cast<unsigned long long>(salt), static_cast<unsigned long long>(counter.fetch_add(1)));
    return folder / name;
}

Status sync_folder(const fs::path& folder) {
    int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return errno_failure();
    int synced = file_io::fsync(fd);
    // errno is saved here because close() below may overwrite it.
    int code = errno;
    ::close(fd);
    // Some file systems cannot sync a folder at all; the rename itself has happened.
    if (synced != 0 && code != EINVAL) return fail(os_error_text(code));
    return ok();
}

Status write_all(int fd, std::string_view bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        auto written = file_io::write(fd, bytes.data() + done, bytes.size() - done);
        // An interrupted write is retried, and a short write resumes at the first byte not yet
        // written.
        if (written < 0 && errno == EINTR) continue;
        if (written < 0) return errno_failure();
        // A write of zero bytes would repeat forever, so it is reported as EIO.
        if (written == 0) return fail(os_error_text(EIO));
        done += static_cast<std::size_t>(written);
    }
    return ok();
}

} // namespace

PendingFile::PendingFile(int fd, fs::path folder, fs::path temp, bool named)
    : fd_(fd), folder_(std::move(folder)), temp_(std::move(temp)), named_(named) {}

PendingFile::PendingFile(PendingFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), folder_(std::move(other.folder_)), temp_(std::move(other.temp_)),
      named_(other.named_), synced_(other.synced_) {
    // Clearing the source's name keeps its destructor from unlinking the file this object now
    // owns.
    other.temp_.clear();
}

PendingFile::~PendingFile() { discard(); }

void PendingFile::discard() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    if (!temp_.empty()) ::unlink(temp_.c_str());
    temp_.clear();
}

Result<PendingFile> PendingFile::create(const fs::path& folder, mode_t mode) {
    int fd = ::open(folder.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, mode);
    // An O_TMPFILE file has no name yet; it gets one only in link_under_temporary_name() or
    // publish_new().
    if (fd >= 0) return PendingFile(fd, folder, {}, false);
    // Not every file system has unnamed files; a hidden name of our own stands in.
    if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) return errno_failure();
    for (int attempt = 0; attempt < 100; ++attempt) {
        auto temp = unique_temporary_name(folder);
        // O_EXCL makes a taken name fail with EEXIST and O_NOFOLLOW refuses a symlink there, so a
        // fresh name is tried, up to 100 times.
        fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
        if (fd >= 0) return PendingFile(fd, folder, temp, false);
        if (errno != EEXIST) return errno_failure();
    }
    return fail(os_error_text(EEXIST));
}

Result<PendingFile> PendingFile::create_named(const fs::path& temp, mode_t mode) {
    // O_TRUNC reuses a file already at this name, and named keeps the name on a failed rename in
    // replace().
    int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0) return errno_failure();
    return PendingFile(fd, folder_of(temp), temp, true);
}

Status PendingFile::write(std::string_view bytes) {
    if (fd_ < 0) return fail(os_error_text(EBADF));
    return write_all(fd_, bytes);
}

Status PendingFile::sync() {
    if (fd_ < 0) return fail(os_error_text(EBADF));
    // A file already synced is not synced again, so replace() after an explicit sync() costs
    // nothing more.
    if (synced_) return ok();
    if (file_io::fsync(fd_) != 0) return errno_failure();
    synced_ = true;
    return ok();
}

Result<fs::path> PendingFile::link_under_temporary_name() {
    if (!temp_.empty()) return temp_;
    // An unnamed file can be linked into a folder only through its /proc/self/fd entry, with
    // AT_SYMLINK_FOLLOW.
    auto source = "/proc/self/fd/" + std::to_string(fd_);
    for (int attempt = 0; attempt < 100; ++attempt) {
        auto temp = unique_temporary_name(folder_);
        if (::linkat(AT_FDCWD, source.c_str(), AT_FDCWD, temp.c_str(), AT_SYMLINK_FOLLOW) == 0) {
            temp_ = temp;
            return temp;
        }
        if (errno != EEXIST) return errno_failure();
    }
    return fail(os_error_text(EEXIST));
}

Status PendingFile::replace(const fs::path& target) {
    NALVO_TRY(sync());
    auto temp = NALVO_TRY(link_under_temporary_name());
    if (::rename(temp.c_str(), target.c_str()) != 0) {
        // Complete under its fixed temporary name, which the caller may still rename.
        if (named_) temp_.clear();
        return errno_failure();
    }
    // Cleared before discard(), which would otherwise unlink the name that is now the target.
    temp_.clear();
    discard();
    // A failure here is reported even though the target already holds the new content.
    return sync_folder(folder_of(target));
}

Result<bool> PendingFile::publish_new(const fs::path& target) {
    NALVO_TRY(sync());
    if (temp_.empty()) {
        // The unnamed file gets its final name in one step, which fails when the name is taken.
        auto source = "/proc/self/fd/" + std::to_string(fd_);
        // A taken name returns false rather than an error, and the file stays pending, unnamed,
        // until discarded.
        if (::linkat(AT_FDCWD, source.c_str(), AT_FDCWD, target.c_str(), AT_SYMLINK_FOLLOW) != 0) {
            if (errno == EEXIST) return false;
            return errno_failure();
        }
    } else if (::renameat2(AT_FDCWD, temp_.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) {
        temp_.clear();
    } else if (errno == EEXIST) {
        return false;
    } else if (errno == EINVAL || errno == ENOSYS) {
        // No exclusive rename here: a hard link fails on a taken name just the same.
        if (::link(temp_.c_str(), target.c_str()) != 0) {
            if (errno == EEXIST) return false;
            return errno_failure();
        }
    } else {
        return errno_failure();
    }
    discard();
    NALVO_TRY(sync_folder(folder_of(target)));
    return true;
}

Status replace_file(const fs::path& path, std::string_view bytes, const ReplaceOptions& options) {
    auto file = NALVO_TRY(options.temp ? PendingFile::create_named(*options.temp, options.mode)
                                       : PendingFile::create(folder_of(path), options.mode));
    NALVO_TRY(file.write(bytes));
    return file.replace(path);
}

Status create_new_file(const fs::path& path, std::string_view bytes, mode_t mode) {
    auto file = NALVO_TRY(PendingFile::create(folder_of(path), mode));
    NALVO_TRY(file.write(bytes));
    // A taken name becomes EEXIST, and the file's destructor removes its temporary name.
    if (!NALVO_TRY(file.publish_new(path))) return fail(os_error_text(EEXIST));
    return ok();
}

} // namespace platform
