/*
 * Dispatches the page's commands by name through a fixed table whose entries each pair a name, a
 * run mode and a body. handle_invoke looks the name up. An inline entry runs at once on the
 * caller's thread with the caller's request. A task entry moves the request into shared ownership
 * and spawns it on the app's task pool. Either way the body runs inside run_guarded, so a
 * std::exception thrown from a body still answers the command.
 */
#include "bridge/bridge.hpp"

#include <array>
#include <exception>
#include <memory>

#include "auth_server/auth_server.hpp"
#include "bridge/shell_commands.hpp"
#include "clipboard/commands.hpp"
#include "downloads/downloads.hpp"
#include "native_bridge/commands.hpp"
#include "notifications/notifications.hpp"
#include "quick_nalvo/commands.hpp"
#include "shortcut/shortcut.hpp"
#include "updates/commands.hpp"

namespace nalvo {

namespace {

using enum CommandRun;

// The declared size must match the number of initializers: one more fails to compile, while one
// fewer leaves a trailing entry with an empty name and a null body.
constexpr std::array<CommandEntry, 42> kCommands{{
    {"set_shortcut", inline_, &set_shortcut_command},
    {"get_shortcut_config", inline_, &get_shortcut_config_command},
    {"begin_shortcut_recording", inline_, &begin_shortcut_recording_command},
    {"end_shortcut_recording", inline_, &end_shortcut_recording_command},
    {"platform_name", inline_, &platform_name_command},
    {"feasibility_report", inline_, &feasibility_report_command},
    {"open_external", inline_, &open_external_command},
    {"native_request", inline_, &native_request_command},
    {"native_cancel", inline_, &native_cancel_command},
    {"speech_stage", task, &speech_stage_command},
    {"speech_recording", task, &speech_recording_command},
    {"quick_nalvo_show", inline_, &quick_nalvo_show_command},
    {"quick_nalvo_toggle", inline_, &quick_nalvo_toggle_command},
    {"quick_nalvo_hide", inline_, &quick_nalvo_hide_command},
    {"quick_nalvo_ready", inline_, &quick_nalvo_ready_command},
    {"quick_nalvo_sign_in", inline_, &quick_nalvo_sign_in_command},
    {"quick_nalvo_nalvo_start", inline_, &quick_nalvo_nalvo_start_command},
    {"quick_nalvo_resize_to_content", inline_, &quick_nalvo_resize_to_content_command},
    {"quick_nalvo_start_dragging", inline_, &quick_nalvo_start_dragging_command},
    {"quick_nalvo_open_reviews", task, &quick_nalvo_open_reviews_command},
    {"quick_nalvo_resume_review", inline_, &quick_nalvo_resume_review_command},
    {"quick_nalvo_complete_review", inline_, &quick_nalvo_complete_review_command},
    {"quick_nalvo_clip", inline_, &quick_nalvo_clip_command},
    {"get_clipboard_context", inline_, &get_clipboard_context_command},
    {"clipboard_read", task, &clipboard_read_command},
    {"clipboard_write", task, &clipboard_write_command},
    {"clipboard_fetch", task, &clipboard_fetch_command},
    {"update_status", inline_, &update_status_command},
    {"update_check", inline_, &update_check_command},
    {"update_download", task, &spawn_update_download},
    {"update_restart", task, &spawn_update_restart},
    {"update_prepared", inline_, &update_prepared_command},
    {"notifications_state", task, &notifications::notifications_state_command},
    {"notifications_post", task, &notifications::notifications_post_command},
    {"notifications_clear", task, &notifications::notifications_clear_command},
    {"notifications_request_permission", task, &notifications::notifications_request_permission_command},
    {"save_download", inline_, &downloads::save_download_command},
    {"open_attachment", inline_, &downloads::open_attachment_command},
    {"open_remote_attachment", task, &downloads::open_remote_attachment_command},
    {"reveal_downloads", inline_, &downloads::reveal_downloads_command},
    {"start_auth_server", task, &start_auth_server_command},
    {"stop_auth_server", inline_, &stop_auth_server_command},
}};

// A body's failure that escapes as an exception still answers the command, with its text.
void run_guarded(decltype(CommandEntry::body) body, platform::App& app, platform::CommandRequest& request) {
    // Only exceptions derived from std::exception are turned into a rejection here; anything else
    // thrown propagates out of the body's thread.
    try {
        body(app, request);
    } catch (const std::exception& error) {
        // The rejection carries only the exception's what() text.
        request.responder.reject(error.what());
    }
}

} // namespace

// The span views the namespace-scope array, so it stays valid for the whole run of the program.
std::span<const CommandEntry> command_table() { return kCommands; }

// A linear scan comparing the names' contents; with duplicate names the first entry wins.
const CommandEntry* find_command(std::string_view name) {
    for (const auto& entry : kCommands)
        if (entry.name == name) return &entry;
    // Null tells handle_invoke to return false and leave the request untouched for the framework.
    return nullptr;
}

bool handle_invoke(platform::App& app, platform::CommandRequest& request) {
    const auto* entry = find_command(request.name);
    if (!entry) return false;
    // Inline bodies borrow the request, so the caller still holds it when this returns.
    if (entry->run == inline_) {
        run_guarded(entry->body, app, request);
        return true;
    }
    // The task owns the request; its responder answers when the task ends (or rejects if
    // the task fails without answering).
    auto owned = std::make_shared<platform::CommandRequest>(std::move(request));
    auto body = entry->body;
    // The lambda holds app by reference, so the app must outlive every spawned task; the shared
    // pointer keeps the request alive until the task ends.
    app.task_pool().spawn([&app, owned, body] { run_guarded(body, app, *owned); });
    return true;
}

} // namespace nalvo
