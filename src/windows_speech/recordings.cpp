// The recordings folder, its capacity, imports (speech_stage) and slices read back
// (speech_recording). File work runs on the blocking pool; no lock is held across it.
#include "windows_speech/recordings.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include <platform/args.hpp>
#include <speech_runtime/codes.hpp>

#include "native_bridge/commands.hpp"
#include "native_bridge/native_bridge.hpp"
#include "native_bridge/native_state.hpp"
#include "quick_nalvo/review_state.hpp"

// The page commands' argument decoder.
namespace args = platform::args;

namespace nalvo {

using speech::Code;

namespace {

using platform::fail;
namespace fs = std::filesystem;

// Order matters because extension_for_mime takes the first needle found anywhere in the type:
// "audio/webm;codecs=opus" gives "webm", "audio/mp4" gives "m4a" and "audio/mpeg" gives "mp3".
// claim_import_identifier also walks every entry, so an identifier counts as free only when no
// file exists under any of the six extensions.
constexpr std::array<std::pair<std::string_view, std::string_view>, 6> kMimeExtensions{{
    {"webm", "webm"},
    {"mp4", "m4a"},
    {"ogg", "ogg"},
    {"mpeg", "mp3"},
    {"flac", "flac"},
    {"wav", "wav"},
}};
// Identifiers an import tries after a taken one, one clock tick (100 ns) apart.
constexpr int kImportIdentifierAttempts = 1000;

// Guards stage_write_hook, which testing::set_stage_write_hook may replace while import tasks on
// the blocking pool are reading it.
std::mutex hook_mutex;
std::function<void(const std::string&)> stage_write_hook;

// Only ASCII letters, digits and '-' pass, and an empty string never does, so an identifier holds
// no '/' or '.' when it is joined into a path inside the folder.
bool is_recording_identifier(std::string_view id) {
    return !id.empty() && std::all_of(id.begin(), id.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
    });
}

// Each call makes sure the folder exists; create_directories reports no error when it is already
// there. An empty local data path is refused before any path is built from it.
platform::Result<fs::path> recordings_folder(platform::App& app) {
    auto local = app.paths().local_data;
    if (local.empty()) return fail(Code::recording_storage_failed);
    auto folder = local / "speech-recordings";
    std::error_code error;
    fs::create_directories(folder, error);
    if (error) return fail(Code::recording_storage_failed);
    return folder;
}

class Fd {
public:
    explicit Fd(int fd) : fd_(fd) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    int get() const { return fd_; }
    // Closes now so a failed close can be reported.
    bool close() { return ::close(std::exchange(fd_, -1)) == 0; }

private:
    // close() sets this to -1 through std::exchange, so the destructor never closes the same
    // descriptor a second time.
    int fd_;
};

// A write that returns zero counts as failure, which keeps the loop from spinning. EINTR retries
// the same remainder, and each partial write advances done until every byte is out.
bool write_all(int fd, const platform::Bytes& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        auto written = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) return false;
        done += static_cast<std::size_t>(written);
    }
    return true;
}

// Takes the identifier for an import when nothing retained answers to it yet: no remembered
// import and no file under any import extension.
platform::Result<bool> claim_import_identifier(const fs::path& folder, const std::string& id,
                                               std::string_view extension) {
    // The staged map and the file probes are checked under one lock, so two imports racing for the
    // same time stamp cannot both claim it. When the lock cannot be had, the import answers busy.
    auto staged = native::state().staged.lock();
    if (!staged) return fail(Code::busy);
    if ((*staged)->contains(id)) return false;
    // symlink_status does not follow links, so a dangling link named like a recording still counts
    // as taken. A probe that errors leaves a status that exists() reports as absent, and the
    // exclusive open later still refuses a file that is there.
    for (const auto& [mime, candidate] : kMimeExtensions) {
        std::error_code error;
        auto status = fs::symlink_status(folder / (id + "." + std::string(candidate)), error);
        if (fs::exists(status)) return false;
    }
    (*staged)->emplace(id, std::string(extension));
    return true;
}

// Reads one slice of a retained file. For a 1,000-byte file, offset 900 with length 524,288 gives
// a 100-byte buffer, offset 1,000 gives an empty answer, and offset 1,001 fails with capacity.
platform::Result<platform::Bytes> read_speech_recording(platform::App& app, const std::string& id, std::uint64_t offset,
                                                        std::uint64_t length) {
    if (length < 1 || length > kMaxSliceBytes) return fail(Code::invalid_recording);
    auto path = NALVO_TRY(recording_path(app, id));
    Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) return fail(Code::recording_unavailable);
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0) return fail(Code::recording_unavailable);
    auto size = static_cast<std::uint64_t>(info.st_size);
    // After this check size - offset cannot underflow, and no file above kMaxRecordingBytes is
    // read at all.
    if (size < offset || size > kMaxRecordingBytes) return fail(Code::capacity);
    platform::Bytes bytes(static_cast<std::size_t>(std::min(size - offset, length)));
    std::size_t done = 0;
    while (done < bytes.size()) {
        auto got = ::pread(fd.get(), bytes.data() + done, bytes.size() - done, static_cast<off_t>(offset + done));
        if (got < 0 && errno == EINTR) continue;
        // A zero return before the buffer is full means the file is now shorter than fstat
        // reported; that is answered as unavailable rather than as a short slice.
        if (got <= 0) return fail(Code::recording_unavailable);
        done += static_cast<std::size_t>(got);
    }
    return bytes;
}

} // namespace

// The import's file work: capacity, extension, a fresh identifier and the file, created
// exclusively so an import never replaces a retained recording.
platform::Result<std::string> stage_speech_audio(platform::App& app, std::uint64_t time_ns, std::string_view mime,
                                                 const platform::Bytes& bytes) {
    // The check counts only what is already in the folder, so this import's bytes may carry the
    // total past kRecordingsCapacity; the next recording or import is then refused.
    NALVO_TRY(check_recordings_capacity(app));
    auto extension = extension_for_mime(mime);
    if (!extension) return fail(Code::unsupported_format);
    auto folder = NALVO_TRY(recordings_folder(app));
    // Each retry moves the candidate by 100 ns. Starting at 1,234,567,800, the attempts run up to
    // 1,234,667,700, and once all 1,000 are taken the import fails with recording_storage_failed.
    for (int attempt = 0; attempt < kImportIdentifierAttempts; ++attempt, time_ns += 100) {
        auto id = std::to_string(time_ns);
        // A false claim means the identifier is taken, so the loop tries the next one; errors such
        // as busy end the import through NALVO_TRY.
        if (!NALVO_TRY(claim_import_identifier(folder, id, *extension))) continue;
        // This must come after the claim, because recording_path takes the extension from the
        // staged map; called before the claim it would give ".wav".
        auto path = NALVO_TRY(recording_path(app, id));
        // O_EXCL makes the open fail if a file of that name appeared after the claim's probe, and
        // EEXIST then moves on to the next identifier instead of overwriting the file.
        Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
        if (fd.get() < 0) {
            if (errno == EEXIST) continue;
            return fail(Code::recording_storage_failed);
        }
        // fd.close() is checked as well, because some write errors are only reported when the
        // descriptor closes.
        if (!write_all(fd.get(), bytes) || !fd.close()) {
            // Only our own half-written file goes; it holds nothing the user recorded.
            std::error_code ignored;
            fs::remove(path, ignored);
            return fail(Code::recording_storage_failed);
        }
        std::function<void(const std::string&)> hook;
        {
            // The hook is copied under the mutex and called after the lock is released, so a hook
            // that itself calls set_stage_write_hook does not block on hook_mutex.
            std::lock_guard lock(hook_mutex);
            hook = stage_write_hook;
        }
        if (hook) hook(id);
        return id;
    }
    return fail(Code::recording_storage_failed);
}

platform::Result<fs::path> recording_path(platform::App& app, std::string_view id) {
    if (!is_recording_identifier(id)) return fail(Code::invalid_recording);
    auto folder = NALVO_TRY(recordings_folder(app));
    std::string extension = "wav";
    {
        auto staged = native::state().staged.lock();
        if (!staged) return fail(Code::busy);
        // Only imports are in the staged map; any other identifier keeps the default "wav".
        if (auto found = (*staged)->find(id); found != (*staged)->end()) extension = found->second;
    }
    return folder / (std::string(id) + "." + extension);
}

platform::Status check_recordings_capacity(platform::App& app) {
    // "retained" serves only as a valid identifier that yields a path in the folder; the folder is
    // that path's parent.
    auto retained = NALVO_TRY(recording_path(app, "retained"));
    auto folder = retained.parent_path();
    if (folder.empty()) return fail(Code::recording_unavailable);
    std::error_code error;
    fs::directory_iterator entries(folder, error);
    if (error) return fail(Code::recording_storage_failed);
    std::uint64_t total = 0;
    // Only direct entries are summed, and subfolders are not entered. An iteration error stops the
    // loop, and the total so far is what gets compared.
    for (auto end = fs::directory_iterator(); entries != end; entries.increment(error)) {
        if (error) break;
        std::error_code unreadable;
        auto size = entries->file_size(unreadable);  // folders and unreadable entries count nothing
        if (!unreadable) total += size;
    }
    // The comparison is strict, so a folder holding exactly 402,653,184 bytes already refuses.
    if (total < kRecordingsCapacity) return platform::ok();
    return fail(Code::recording_capacity_save_or_remove_retained_audio);
}

// The search is case-sensitive, so "AUDIO/WEBM" matches nothing and gives no extension.
std::optional<std::string_view> extension_for_mime(std::string_view mime) {
    for (const auto& [needle, extension] : kMimeExtensions)
        if (mime.find(needle) != std::string_view::npos) return extension;
    return std::nullopt;
}

// An absent header, or any byte outside tab and 0x20..0x7E, gives "application/octet-stream". That
// contains none of the needles, so such an import ends as unsupported_format.
std::string audio_mime_from_header(const platform::RawBody& body) {
    auto found = body.headers.find("x-nalvo-audio-mime");
    if (found == body.headers.end()) return "application/octet-stream";
    const auto& value = found->second;
    bool printable =
        std::all_of(value.begin(), value.end(), [](unsigned char c) { return c == '\t' || (c >= 0x20 && c <= 0x7E); });
    return printable ? value : "application/octet-stream";
}

// Validates the request on the command thread, then does the file work on the blocking pool and
// answers from that work's completion callback.
void speech_stage_command(platform::App& app, platform::CommandRequest& request) {
    try {
        const auto& label = request.window_label;
        if (label != "main" && !is_quick_nalvo_label(label)) return request.responder.reject("Unsupported window");
        auto* body = std::get_if<platform::RawBody>(&request.payload);
        if (!body) return request.responder.reject("Speech import requires binary audio");
        // Rejects both an empty body and one above kMaxStagedBytes (25,165,824 bytes) before any
        // file work starts.
        if (body->bytes.empty() || body->bytes.size() > kMaxStagedBytes)
            return request.responder.reject("Recording must be under 24 MB");
        // The generation is taken before the file is written, so the completion can tell whether
        // the asking document is still the one that is open.
        auto generation = document_generation(label);
        if (!generation) return request.responder.reject(generation.error());
        // The rounding below drops the last two decimal digits, so 1,234,567,891 ns becomes
        // 1,234,567,800, and the import loop steps by 100 from there.
        auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
        if (since_epoch.count() < 0) return request.responder.reject("second time provided was later than self");
        // The identifier keeps the 100 ns resolution of the system's precise clock.
        auto time_ns =
            static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count()) /
            100 * 100;
        auto mime = audio_mime_from_header(*body);
        // The bytes move into a shared_ptr so the pool task can be copied without copying up to 24
        // MiB of audio.
        auto bytes = std::make_shared<platform::Bytes>(std::move(body->bytes));

        // The responder moves into shared ownership so that the completion callback, not this
        // function, answers the request.
        auto responder = std::make_shared<platform::Responder>(std::move(request.responder));
        app.blocking_pool().run(
            [&app, time_ns, mime, bytes] { return stage_speech_audio(app, time_ns, mime, *bytes); },
            [responder, label, generation = *generation](platform::Result<std::string> stored) {
                if (!stored) return responder->reject(stored.error());
                const auto& id = *stored;
                // The file is already on disk at this point. A false answer rejects the request
                // while the file stays in the recordings folder.
                auto owned = record_owner_if_current(id, label, generation);
                if (!owned) return responder->reject(owned.error());
                if (!*owned)
                    return responder->reject("The initiating document closed; the recording remains retained locally");
                responder->resolve(id);
            },
            "Recording storage failed");
    } catch (const std::exception& error) {
        request.responder.reject(error.what());
    }
}

// Ownership is checked against the asking window's label before any file is opened; only then does
// read_speech_recording run on the blocking pool.
void speech_recording_command(platform::App& app, platform::CommandRequest& request) {
    try {
        auto id = args::string(request, "sessionId");
        if (!id) return request.responder.reject(id.error());
        auto offset = args::u64(request, "offset");
        if (!offset) return request.responder.reject(offset.error());
        auto length = args::u64(request, "length");
        if (!length) return request.responder.reject(length.error());
        auto owner = is_recording_owner(*id, request.window_label);
        if (!owner) return request.responder.reject(owner.error());
        if (!*owner) return request.responder.reject("Recording belongs to another window");

        auto responder = std::make_shared<platform::Responder>(std::move(request.responder));
        // A successful read is sent as raw bytes through resolve_bytes; a failure carries the code
        // from read_speech_recording.
        app.blocking_pool().run([&app, id = *id, offset = *offset,
                                 length = *length] { return read_speech_recording(app, id, offset, length); },
                                [responder](platform::Result<platform::Bytes> read) {
                                    if (!read) return responder->reject(read.error());
                                    responder->resolve_bytes(std::move(*read));
                                },
                                "Recording export failed");
    } catch (const std::exception& error) {
        request.responder.reject(error.what());
    }
}

namespace testing {
// Replaces the hook under the mutex. An empty function turns it off, because the import tests the
// hook before calling it.
void set_stage_write_hook(std::function<void(const std::string& id)> hook) {
    std::lock_guard lock(hook_mutex);
    stage_write_hook = std::move(hook);
}
} // namespace testing

} // namespace nalvo
