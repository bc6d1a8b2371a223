/*
 * Runs the page's clipboard commands. Read turns the system clipboard into JSON. Write decodes the
 * "content" argument and puts it on the clipboard. Fetch downloads a URL's body and decodes it
 * into an image file described as JSON. Read and write build a single Result in an immediately
 * invoked lambda and pass it to answer. Fetch answers later, from callbacks.
 */
#include "clipboard/commands.hpp"

#include <exception>

#include <platform/args.hpp>

#include "clipboard/fetch.hpp"
#include "clipboard_windows/transfer_io.hpp"

// The page commands' argument decoder.
namespace args = platform::args;

namespace nalvo {

void clipboard_read_command(platform::App& app, platform::CommandRequest& request) {
    request.responder.answer([&]() -> platform::Result<platform::Json> {
        return clipboard::to_json(NALVO_TRY(clipboard_windows::read_clipboard(app)));
    }());
}

void clipboard_write_command(platform::App& app, platform::CommandRequest& request) {
    request.responder.answer([&]() -> platform::Result<platform::Json> {
        auto content = NALVO_TRY(args::any(request, "content"));
        auto transfer = clipboard::decode_transfer(std::move(content));
        // A decoding failure is reported as an argument error naming "content", not as the raw
        // decoder text.
        if (!transfer) return platform::fail(args::argument_error(request, "content", transfer.error()));
        NALVO_TRY(clipboard_windows::write_clipboard(app, std::move(*transfer)));
        return platform::Json(nullptr);
    }());
}

void clipboard_fetch_command(platform::App& app, platform::CommandRequest& request) {
    auto url = args::string(request, "url");
    if (!url) return request.responder.reject(url.error());
    // The download waits on the network thread; only the decoding takes a blocking thread.
    auto responder = std::make_shared<platform::Responder>(std::move(request.responder));
    clipboard::fetch_clipboard_image_body(app.http(), *url, {}, [&app, responder](platform::Result<std::string> body) {
        if (!body) return responder->reject(body.error());
        // The body moves into a shared string so the blocking job can hold it without copying the
        // bytes.
        auto bytes = std::make_shared<std::string>(std::move(*body));
        app.blocking_pool().run(
            [bytes]() -> platform::Result<platform::Json> {
                // The job runs on a pool thread outside run_guarded, so an exception from decoding
                // is caught here and turned into a failed Result.
                try {
                    return clipboard::to_json(NALVO_TRY(clipboard::clipboard_image_file(*bytes)));
                } catch (const std::exception& error) {
                    return platform::fail(error.what());
                }
            },
            [responder](platform::Result<platform::Json> json) { responder->answer(std::move(json)); },
            platform::kUnansweredCommand);
    });
}

} // namespace nalvo
