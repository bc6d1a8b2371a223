// The thirteen commands of the quick-capture windows: argument decoding, the caller checks
// and the answers.
#include "quick_nalvo/commands.hpp"

#include <cmath>

#include <platform/args.hpp>

#include "lib/run_events.hpp"
#include "quick_nalvo/quick_nalvo.hpp"

// The page commands' argument decoder.
namespace args = platform::args;

namespace nalvo {

namespace {

using platform::CommandRequest;
using platform::Json;

// Upper bound on the rectangles one clip request may carry; a seventeenth rectangle makes the clip
// command refuse the whole request.
constexpr std::size_t kMaxCaptureRects = 16;
// Upper bound, in bytes of the decoded string, on a clip request's optional animation frame:
// 2,000,000 passes and 2,000,001 is refused.
constexpr std::size_t kMaxAnimationFrameBytes = 2'000'000;

// The webview window that sent the command; the framework refuses the command without one.
platform::Result<platform::WindowPtr> calling_window(platform::App& app, const CommandRequest& request) {
    // The sender is looked up by label when the command runs, so a window that no longer exists
    // yields this error instead of a pointer.
    auto window = app.get_window(request.window_label);
    if (!window) return platform::fail("window not found");
    return window;
}

// One clip rectangle as the page sends it; the fields keep the order of kFields, which decode_rect
// relies on when it builds the struct by position.
struct CaptureRect {
    double x = 0, y = 0, width = 0, height = 0, radius = 0;
};

// Accepts either a five-element array read as x, y, width, height, radius, or an object with those
// five keys, other keys being ignored. Every member must be a JSON number. Errors name the command
// and the `rects` argument; for example [1,2,3] gives "invalid length 3, expected struct
// CaptureRect with 5 elements".
platform::Result<CaptureRect> decode_rect(const CommandRequest& request, const Json& value) {
    static constexpr const char* kFields[] = {"x", "y", "width", "height", "radius"};
    auto error = [&](const std::string& reason) {
        return platform::fail("invalid args `rects` for command `" + request.name + "`: " + reason);
    };
    // Pointers into value, filled by whichever branch matches; value outlives their use below.
    const Json* members[5] = {};
    if (value.is_array()) {
        if (value.size() != 5)
            return error("invalid length " + std::to_string(value.size()) +
                         ", expected struct CaptureRect with 5 elements");
        for (std::size_t i = 0; i < 5; ++i) members[i] = &value[i];
    } else if (value.is_object()) {
        for (std::size_t i = 0; i < 5; ++i) {
            auto found = value.find(kFields[i]);
            if (found == value.end()) return error(std::string("missing field `") + kFields[i] + "`");
            members[i] = &*found;
        }
    } else {
        return error("invalid type: " + args::describe(value) + ", expected struct CaptureRect");
    }
    // Only the type is checked here; finiteness and signs are left to is_finite_rect.
    double numbers[5];
    for (std::size_t i = 0; i < 5; ++i) {
        if (!members[i]->is_number()) return error("invalid type: " + args::describe(*members[i]) + ", expected f64");
        numbers[i] = members[i]->get<double>();
    }
    return CaptureRect{numbers[0], numbers[1], numbers[2], numbers[3], numbers[4]};
}

// `rects` must be a sequence, and each element is decoded in turn; an empty array yields an empty
// vector.
platform::Result<std::vector<CaptureRect>> decode_rects(CommandRequest& request) {
    auto value = NALVO_TRY(args::any(request, "rects"));
    if (!value.is_array()) return platform::fail(args::type_error(request, "rects", value, "a sequence"));
    std::vector<CaptureRect> rects;
    for (const auto& item : value) rects.push_back(NALVO_TRY(decode_rect(request, item)));
    return rects;
}

// Rejects NaN or infinity in any field and negative width, height or radius. x and y may be
// negative, so {-50, 10, 0, 0, 0} passes.
bool is_finite_rect(const CaptureRect& r) {
    return std::isfinite(r.x) && std::isfinite(r.y) && std::isfinite(r.width) && std::isfinite(r.height) &&
           std::isfinite(r.radius) && r.width >= 0 && r.height >= 0 && r.radius >= 0;
}

} // namespace

// Answers null whatever show_quick_nalvo did; its outcome never reaches the page.
void quick_nalvo_show_command(platform::App& app, CommandRequest& request) {
    request.responder.answer([&]() -> platform::Result<Json> {
        show_quick_nalvo(app);
        return Json(nullptr);
    }());
}

// Same shape as the show command: the page gets null whatever the toggle did.
void quick_nalvo_toggle_command(platform::App& app, CommandRequest& request) {
    request.responder.answer([&]() -> platform::Result<Json> {
        toggle_quick_nalvo(app);
        return Json(nullptr);
    }());
}

void quick_nalvo_hide_command(platform::App& app, CommandRequest& request) {
    request.responder.answer([&]() -> platform::Result<Json> {
        auto window = NALVO_TRY(calling_window(app, request));
        // presentationId may be absent, in which case none is passed on with the sender window.
        auto id = NALVO_TRY(args::optional_u64(request, "presentationId"));
        // Other callers reach dismiss_quick_window too, which leaves them alone.
        schedule_quick_window_dismiss(app, window, id);
        return Json(nullptr);
    }());
}

// Answers with quick_nalvo_ready's own status, so its failure reaches the page. hasSession is
// required, while a missing hasDraft counts as false.
void quick_nalvo_ready_command(platform::App& app, CommandRequest& request) {
    request.responder.answer([&]() -> platform::Status {
        auto window = NALVO_TRY(calling_window(app, request));
        auto has_session = NALVO_TRY(args::boolean(request, "hasSession"));
        auto has_draft = NALVO_TRY(args::optional_boolean(request, "hasDraft"));
        return quick_nalvo_ready(app, window, has_session, has_draft.value_or(false));
    }());
}

void quick_nalvo_sign_in_command(platform::App& app, CommandRequest& request) {
    request.responder.answer([&]() -> platform::Result<Json> {
        auto window = NALVO_TRY(calling_window(app, request));
        // Only a quick-capture sender is dismissed, with no presentation id, and the main window
        // shown; from any other window the command does nothing and still answers null.
        if (is_quick_nalvo_label(window->label())) {
            schedule_quick_window_dismiss(app, window, std::nullopt);
            show_main_window(app);
        }
        return Json(nullptr);
    }());
}

void quick_nalvo_nalvo_start_command(platform::App& app, CommandRequest& request) {
    request.responder.answer([&]() -> platform::Result<Json> {
        auto window = NALVO_TRY(calling_window(app, request));
        // quick_nalvo_nalvo_start itself ignores windows that are not quick-capture ones, so any
        // sender gets null.
        quick_nalvo_nalvo_start(*window);
        return Json(nullptr);
    }());
}

void quick_nalvo_resize_to_content_command(platform::App& app, CommandRequest& request) {
    request.responder.answer([&]() -> platform::Result<Json> {
        auto window = NALVO_TRY(calling_window(app, request));
        // height is in logical pixels and grow defaults to false. Foreign windows and non-finite
        // heights are dropped inside quick_nalvo_resize_to_content, and the answer is null either
        // way.
        auto height = NALVO_TRY(args::number(request, "height"));
        auto grow = NALVO_TRY(args::optional_boolean(request, "grow"));
        quick_nalvo_resize_to_content(app, *window, height, grow.value_or(false));
        return Json(nullptr);
    }());
}

void quick_nalvo_start_dragging_command(platform::App& app, CommandRequest& request) {
    request.responder.answer([&]() -> platform::Status {
        auto window = NALVO_TRY(calling_window(app, request));
        // Unlike resize, this answers with the drag's status, so a sender that is not a
        // quick-capture window gets an error.
        return quick_nalvo_start_dragging(app, *window);
    }());
}

void quick_nalvo_open_reviews_command(platform::App& app, CommandRequest& request) {
    request.responder.answer([&]() -> platform::Status {
        auto window = NALVO_TRY(calling_window(app, request));
        auto ids = NALVO_TRY(args::strings(request, "deliveryIds"));
        // The label must match exactly, so a review window may not open reviews. The arguments are
        // decoded first, so a malformed deliveryIds reports the decoding error rather than this
        // refusal.
        if (window->label() != "quick-nalvo") return platform::fail("Only the inbox reader can open review windows");
        return open_review_windows(app, ids);
    }());
}

void quick_nalvo_resume_review_command(platform::App& app, CommandRequest& request) {
    request.responder.answer([&]() -> platform::Status {
        auto window = NALVO_TRY(calling_window(app, request));
        auto id = NALVO_TRY(args::string(request, "deliveryId"));
        if (window->label() != "quick-nalvo") return platform::fail("Only Quick Nalvo can resume a review");
        // review_window_label can refuse an id, and that error ends the command.
        auto label = NALVO_TRY(review_window_label(id));
        // An already open review window is presented again rather than opened anew; otherwise the
        // single id goes through open_review_windows as in the open command.
        if (auto review = app.get_window(label)) {
            schedule_quick_nalvo_presentation(app, review);
            return platform::ok();
        }
        return open_review_windows(app, {id});
    }());
}

// Marks the sender's review entry completed, which the destroyed-window hook reads to keep the
// entry after the window goes. A sender that is not a review window, missing state or a missing
// entry all answer null without change; only a broken lock is an error.
void quick_nalvo_complete_review_command(platform::App& app, CommandRequest& request) {
    request.responder.answer([&]() -> platform::Result<Json> {
        auto window = NALVO_TRY(calling_window(app, request));
        if (!is_review_window_label(window->label())) return Json(nullptr);
        auto state = app.state<ReviewState>();
        if (!state) return Json(nullptr);
        auto entries = NALVO_TRY(state->entries.lock());
        auto found = entries->find(window->label());
        if (found != entries->end()) found->second.review_completed = true;
        return Json(nullptr);
    }());
}

// Validates a capture-clipping request and answers null. All four arguments are decoded first;
// then come the sender label and at most 16 rectangles, an opacity in [0, 1], every rectangle
// finite, and last the frame size.
void quick_nalvo_clip_command(platform::App& app, CommandRequest& request) {
    request.responder.answer([&]() -> platform::Result<Json> {
        auto window = NALVO_TRY(calling_window(app, request));
        auto rects = NALVO_TRY(decode_rects(request));
        auto frame = NALVO_TRY(args::optional_string(request, "animationFrame"));
        auto opacity = NALVO_TRY(args::number(request, "opacity"));
        (void)NALVO_TRY(args::u64(request, "presentationId"));
        // Only checked: this system draws no overlay outline.
        if (!is_quick_nalvo_label(window->label()) || rects.size() > kMaxCaptureRects)
            return platform::fail("Invalid capture clipping request");
        // isfinite is what rejects NaN here, since NaN compares false against both 0 and 1 and
        // would pass the range tests alone.
        if (!std::isfinite(opacity) || opacity < 0 || opacity > 1) return platform::fail("Invalid capture bounds");
        for (const auto& rect : rects)
            if (!is_finite_rect(rect)) return platform::fail("Invalid capture bounds");
        if (frame && frame->size() > kMaxAnimationFrameBytes) return platform::fail("Capture frame is too large");
        return Json(nullptr);
    }());
}

void get_clipboard_context_command(platform::App& app, CommandRequest& request) {
    request.responder.answer(
        [&]() -> platform::Result<Json> { return clipboard_context_json(read_clipboard_context(app)); }());
}

} // namespace nalvo
