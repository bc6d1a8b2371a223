// Argument decoding of native_request and native_cancel; failures answer as rejections.
#include "native_bridge/commands.hpp"

#include <platform/args.hpp>

#include "native_bridge/native_bridge.hpp"

// The page commands' argument decoder.
namespace args = platform::args;

namespace nalvo {

// Each argument is decoded in turn (id, method, args, reply). The first one that fails rejects the
// command with its own error, and no later argument is read. Otherwise the command answers with
// the status of native_request, whose error is the rejection text.
void native_request_command(platform::App& app, platform::CommandRequest& request) {
    auto id = args::string(request, "id");
    if (!id) return request.responder.reject(id.error());
    auto method = args::string(request, "method");
    if (!method) return request.responder.reject(method.error());
    auto value = args::any(request, "args");
    if (!value) return request.responder.reject(value.error());
    auto reply = args::channel(app, request, "reply");
    if (!reply) return request.responder.reject(reply.error());
    request.responder.answer(
        native_request(app, request.window_label, *id, *method, std::move(*value), std::move(*reply)));
}

// Only the id is decoded. The answer is native_cancel's status, which is ok for an id that is no
// longer pending.
void native_cancel_command(platform::App&, platform::CommandRequest& request) {
    auto id = args::string(request, "id");
    if (!id) return request.responder.reject(id.error());
    request.responder.answer(native_cancel(request.window_label, *id));
}

} // namespace nalvo
