#include "bridge/shell_commands.hpp"

#include <platform/args.hpp>
#include <platform/url.hpp>

// The page commands' argument decoder.
namespace args = platform::args;

namespace nalvo {

void platform_name_command(platform::App&, platform::CommandRequest& request) { request.responder.resolve("windows"); }

void feasibility_report_command(platform::App&, platform::CommandRequest& request) {
    auto report = args::any(request, "report");
    if (!report) return request.responder.reject(report.error());
    request.responder.reject("Feasibility diagnostics are disabled");
}

void open_external_command(platform::App& app, platform::CommandRequest& request) {
    auto url = args::string(request, "url");
    if (!url) return request.responder.reject(url.error());
    // Only addresses for the browser, mail and phone handlers: a page must not be able to
    // start a program or open a local file through the system's default handler.
    if (auto checked = platform::check_external_url(*url); !checked) return request.responder.reject(checked.error());
    auto opened = app.opener().open_url(*url);
    if (!opened) return request.responder.reject(opened.error());
    request.responder.resolve(nullptr);
}

} // namespace nalvo
