// Where the model file lives, how it is verified and loaded, and the process-wide engine slot.
#include <cerrno>
#include <cstdio>
#include <memory>
#include <mutex>

#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>

#include "codes.hpp"
#include "recognizer_internal.hpp"

namespace speech {
namespace {

constexpr std::size_t kDigestPiece = 65536;

std::unexpected<std::string> repair_required() { return fail(Code::repair_required); }

class File {
public:
    explicit File(const std::filesystem::path& path) : fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {}
    ~File() {
        if (fd_ >= 0) ::close(fd_);
    }
    File(const File&) = delete;
    File& operator=(const File&) = delete;

    bool is_open() const { return fd_ >= 0; }
    // The size of a regular file from its metadata; nothing for anything else.
    std::optional<std::uint64_t> regular_size() const {
        struct stat info {};
        if (::fstat(fd_, &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
        return static_cast<std::uint64_t>(info.st_size);
    }
    // Bytes read (0 at end of file), or nothing on a read error.
    std::optional<std::size_t> read(void* into, std::size_t size) {
        for (;;) {
            const ssize_t n = ::read(fd_, into, size);
            if (n >= 0) return static_cast<std::size_t>(n);
            if (errno != EINTR) return std::nullopt;
        }
    }
    // Fills the buffer unless the file ends first; the count read, or nothing on a read error.
    std::optional<std::size_t> read_full(std::uint8_t* into, std::size_t size) {
        std::size_t total = 0;
        while (total < size) {
            const auto n = read(into + total, size - total);
            if (!n) return std::nullopt;
            if (*n == 0) break;
            total += *n;
        }
        return total;
    }

private:
    int fd_;
};

struct DigestDeleter {
    void operator()(EVP_MD_CTX* ctx) const noexcept { EVP_MD_CTX_free(ctx); }
};

class Sha256 {
public:
    Sha256() : ctx_(EVP_MD_CTX_new()) { ok_ = ctx_ && EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr) == 1; }
    void update(const void* data, std::size_t size) { ok_ = ok_ && EVP_DigestUpdate(ctx_.get(), data, size) == 1; }
    // 64 lower-case hex digits, or nothing when the digest could not be computed.
    std::optional<std::string> hex() {
        unsigned char digest[EVP_MAX_MD_SIZE];
        unsigned int length = 0;
        if (!ok_ || EVP_DigestFinal_ex(ctx_.get(), digest, &length) != 1) return std::nullopt;
        static constexpr char kHex[] = "0123456789abcdef";
        std::string out;
        for (unsigned int i = 0; i < length; ++i) {
            out.push_back(kHex[digest[i] >> 4]);
            out.push_back(kHex[digest[i] & 0x0f]);
        }
        return out;
    }

private:
    std::unique_ptr<EVP_MD_CTX, DigestDeleter> ctx_;
    bool ok_ = false;
};

long usable_processors() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof set, &set) != 0) return -1;
    return CPU_COUNT(&set);
}

} // namespace

Outcome<void> verify_speech_model(const std::filesystem::path& path, const ModelSpec& model_spec) {
    File file(path);
    if (!file.is_open()) return repair_required();
    // The size decides first, so a wrong file is refused without being read.
    const auto size = file.regular_size();
    if (!size || *size != model_spec.size) return repair_required();

    Sha256 sha;
    std::unique_ptr<std::uint8_t[]> piece = std::make_unique_for_overwrite<std::uint8_t[]>(kDigestPiece);
    // A file that grows while it is read is noticed at the first byte past the expected size.
    std::uint64_t total = 0;
    for (;;) {
        const std::uint64_t room = model_spec.size + 1 - total;
        const auto n = file.read(piece.get(), room < kDigestPiece ? static_cast<std::size_t>(room) : kDigestPiece);
        if (!n) return repair_required();
        if (*n == 0) break;
        total += *n;
        if (total > model_spec.size) return repair_required();
        sha.update(piece.get(), *n);
    }
    if (total != model_spec.size) return repair_required();
    const auto digest = sha.hex();
    if (!digest || *digest != model_spec.sha256_hex) return repair_required();
    return {};
}

Outcome<std::string> sha256_file_hex(const std::filesystem::path& path) {
    File file(path);
    if (!file.is_open()) return repair_required();
    Sha256 sha;
    std::unique_ptr<std::uint8_t[]> piece = std::make_unique_for_overwrite<std::uint8_t[]>(kDigestPiece);
    for (;;) {
        const auto n = file.read(piece.get(), kDigestPiece);
        if (!n) return repair_required();
        if (*n == 0) break;
        sha.update(piece.get(), *n);
    }
    auto digest = sha.hex();
    if (!digest) return repair_required();
    return std::move(*digest);
}

bool check_speech_model_once(const std::filesystem::path& path, const ModelSpec& model_spec) {
    // Once per process, whatever path later callers pass: a repair is seen after a restart.
    static std::once_flag once;
    static bool present = false;
    std::call_once(once, [&] { present = verify_speech_model(path, model_spec).has_value(); });
    return present;
}

Outcome<LoadedSpeechModel> load_speech_model(const std::filesystem::path& path, const ModelSpec& model_spec) {
    detail::install_quiet_logs();
    File file(path);
    if (!file.is_open()) return repair_required();
    const auto size = file.regular_size();
    if (!size || *size != model_spec.size) return repair_required();

    // One buffer of the exact size; one byte more read into a spare shows a file that grew.
    std::unique_ptr<std::uint8_t[]> buffer = std::make_unique_for_overwrite<std::uint8_t[]>(model_spec.size);
    const auto got = file.read_full(buffer.get(), model_spec.size);
    if (!got || *got != model_spec.size) return repair_required();
    std::uint8_t spare = 0;
    const auto extra = file.read(&spare, 1);
    if (!extra || *extra != 0) return repair_required();

    Sha256 sha;
    sha.update(buffer.get(), model_spec.size);
    const auto digest = sha.hex();
    if (!digest || *digest != model_spec.sha256_hex) return repair_required();

    auto context = detail::create_recognition_context({buffer.get(), model_spec.size});
    // whisper holds its own copy of the tensors now.
    buffer.reset();
    if (!context) return std::unexpected<std::string>(std::move(context).error());
    if (detail::whisper_vocab_size(**context) != model_spec.vocab ||
        detail::whisper_multilingual(**context) != model_spec.multilingual)
        return repair_required();
    return LoadedSpeechModel{std::move(*context), inference_thread_count(usable_processors())};
}

} // namespace speech
