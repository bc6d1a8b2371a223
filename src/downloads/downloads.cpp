/*
 * Handles the page commands that save files into the user's Downloads folder, open saved
 * attachments with their default application, fetch and open remote attachments, and reveal saved
 * files. Every save goes through write_download_file, which writes to an unnamed pending file and
 * then publishes it under the cleaned name or its first free numbered variant. Remote attachments
 * take three steps: the fetch runs on the network side, the save and open run on the blocking
 * pool, and a shared responder answers the page when both are done.
 */
#include "downloads/downloads.hpp"

#include <platform/args.hpp>
#include <platform/files.hpp>

#include "downloads/file_names.hpp"
#include "downloads/remote_fetch.hpp"

// The page commands' argument decoder.
namespace args = platform::args;

namespace nalvo::downloads {

namespace {

constexpr const char* kExpectedBytes = "expected the file's bytes";

} // namespace

platform::Result<std::string> write_download_file(const std::filesystem::path& downloads, const std::string& name,
                                                  std::span<const std::uint8_t> bytes) {
    std::error_code error;
    // An existing folder is not an error; only a failure to create a missing one is reported, with
    // the OS error number appended.
    std::filesystem::create_directories(downloads, error);
    if (error) return platform::fail(error.message() + " (os error " + std::to_string(error.value()) + ")");
    // The bytes are written without a name and get one only when complete, so a save that dies
    // halfway leaves nothing under the final name. Taking the name fails when it exists (a
    // dangling link included), so concurrent saves of one name each get their own file.
    auto file = NALVO_TRY(platform::PendingFile::create(downloads));
    // The whole payload is written before any name is chosen, so a name collision never makes the
    // bytes be written twice.
    NALVO_TRY(file.write(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size())));
    auto cleaned = sanitize_file_name(name);
    auto [stem, extension] = split_extension(cleaned);
    auto path = downloads / cleaned;
    // publish_new gives false when the name is taken and an error for other failures; with
    // "report.pdf" taken, the loop tries "report (2).pdf", then "report (3).pdf", and so on.
    for (std::uint64_t n = 2; !NALVO_TRY(file.publish_new(path)); ++n)
        path = downloads / (stem + " (" + std::to_string(n) + ")" + extension);
    // The path actually taken, which may carry a number the page did not ask for.
    return path.string();
}

std::string open_attachment_failure_message(const std::string& error) {
    return "The file was saved to Downloads, but Windows could not open it. Choose a default app for this file type. " +
           error;
}

platform::Status open_saved_attachment(platform::App& app, const std::string& path) {
    auto opened = app.opener().open_path(path);
    if (!opened) return platform::fail(open_attachment_failure_message(opened.error()));
    return platform::ok();
}

void save_download_command(platform::App& app, platform::CommandRequest& request) {
    const auto* raw = std::get_if<platform::RawBody>(&request.payload);
    // The bytes must arrive as a raw body; any other payload kind is refused.
    if (!raw) return request.responder.reject(kExpectedBytes);
    // A missing or refused file-name header gives an empty name, which sanitize_file_name turns
    // into "attachment".
    auto saved = write_download_file(app.paths().downloads, decode_file_name_header(raw->headers), raw->bytes);
    if (!saved) return request.responder.reject(saved.error());
    request.responder.resolve(*saved);
}

void open_attachment_command(platform::App& app, platform::CommandRequest& request) {
    const auto* raw = std::get_if<platform::RawBody>(&request.payload);
    auto name = raw ? decode_file_name_header(raw->headers) : std::string();
    // The extension check runs before the body check, so when the body is missing the name is
    // empty and the type refusal is reported instead.
    if (auto allowed = check_attachment_extension(name); !allowed) return request.responder.reject(allowed.error());
    if (!raw) return request.responder.reject(kExpectedBytes);
    auto saved = write_download_file(app.paths().downloads, name, raw->bytes);
    if (!saved) return request.responder.reject(saved.error());
    if (auto opened = open_saved_attachment(app, *saved); !opened) return request.responder.reject(opened.error());
    // Resolves only after the file was both saved and handed to the opener.
    request.responder.resolve(nullptr);
}

void open_remote_attachment_command(platform::App& app, platform::CommandRequest& request) {
    auto name = args::string(request, "name");
    if (!name) return request.responder.reject(name.error());
    auto url = args::string(request, "url");
    if (!url) return request.responder.reject(url.error());
    if (auto allowed = check_attachment_extension(*name); !allowed) return request.responder.reject(allowed.error());
    auto address = validate_attachment_url(*url);
    if (!address) return request.responder.reject(address.error());
    // The transfer waits on the network thread; saving and opening are file and desktop work
    // for the blocking pool. Nothing holds a task worker meanwhile.
    auto responder = std::make_shared<platform::Responder>(std::move(request.responder));
    // Default-constructed FetchOptions supply the size limit and timeout; app is captured by
    // reference, so the App must stay alive until the fetch, save and open have all finished.
    fetch_attachment_async(app.http(), *address, {},
                           [&app, responder, file = *name](platform::Result<platform::Bytes> body) mutable {
                               if (!body) return responder->reject(body.error());
                               // Moving the body into a shared_ptr lets the pool task hold it
                               // without copying the bytes.
                               auto bytes = std::make_shared<platform::Bytes>(std::move(*body));
                               app.blocking_pool().run(
                                   [&app, bytes, file = std::move(file)]() -> platform::Status {
                                       auto saved = NALVO_TRY(write_download_file(app.paths().downloads, file, *bytes));
                                       return open_saved_attachment(app, saved);
                                   },
                                   [responder](platform::Status opened) {
                                       if (!opened) return responder->reject(opened.error());
                                       responder->resolve(nullptr);
                                   },
                                   platform::kUnansweredCommand);
                           });
}

void reveal_downloads_command(platform::App& app, platform::CommandRequest& request) {
    auto paths = args::strings(request, "paths");
    if (!paths) return request.responder.reject(paths.error());
    // An empty list succeeds without calling the opener.
    if (paths->empty()) return request.responder.resolve(nullptr);
    if (auto revealed = app.opener().reveal(*paths); !revealed) return request.responder.reject(revealed.error());
    request.responder.resolve(nullptr);
}

} // namespace nalvo::downloads
