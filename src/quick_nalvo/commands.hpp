/*
 * Declares the thirteen command handlers of the quick-capture windows. Each takes the application
 * and the incoming request and answers through the request's responder, not by a return value. The
 * bodies decode their own arguments, check the calling window and hand off to the quick-capture
 * functions; the command table refers to them by these names.
 */
#pragma once
// Command bodies of the quick-capture windows, for the command table.
#include <platform/app.hpp>

namespace nalvo {

void quick_nalvo_show_command(platform::App& app, platform::CommandRequest& request);
void quick_nalvo_toggle_command(platform::App& app, platform::CommandRequest& request);
void quick_nalvo_hide_command(platform::App& app, platform::CommandRequest& request);
void quick_nalvo_ready_command(platform::App& app, platform::CommandRequest& request);
void quick_nalvo_sign_in_command(platform::App& app, platform::CommandRequest& request);
void quick_nalvo_nalvo_start_command(platform::App& app, platform::CommandRequest& request);
void quick_nalvo_resize_to_content_command(platform::App& app, platform::CommandRequest& request);
void quick_nalvo_start_dragging_command(platform::App& app, platform::CommandRequest& request);
void quick_nalvo_open_reviews_command(platform::App& app, platform::CommandRequest& request);
void quick_nalvo_resume_review_command(platform::App& app, platform::CommandRequest& request);
void quick_nalvo_complete_review_command(platform::App& app, platform::CommandRequest& request);
void quick_nalvo_clip_command(platform::App& app, platform::CommandRequest& request);
void get_clipboard_context_command(platform::App& app, platform::CommandRequest& request);

} // namespace nalvo
