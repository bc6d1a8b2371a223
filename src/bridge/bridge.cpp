#include "bridge/bridge.hpp"

#include <array>
#include <exception>
#include <memory>

#include "bridge/shell_commands.hpp"
#include "notifications/notifications.hpp"
#include "clipboard/commands.hpp"
#include "auth_server/auth_server.hpp"
#include "downloads/downloads.hpp"
#include "native_bridge/commands.hpp"
#include "quick_nalvo/commands.hpp"
#include "shortcut/shortcut.hpp"
#include "updates/commands.hpp"

namespace nalvo {

namespace {

using enum CommandRun;

// Commands whose owning module is not built yet have no body and stay unknown to the page.
constexpr std::array<CommandEntry, 42> kCommands{{
    {"set_shortcut", inline_, &set_shortcut_command},
    {"get_shortcut_config", inline_, &get_shortcut_config_command},
    {"begin_shortcut_recording", inline_, &begin_shortcut_recording_command},
    {"end_shortcut_recording", inline_, &end_shortcut_recording_command},
    {"platform_name", inline_, &platform_name_command},
    {"feasibility_report", inline_, &feasibility_report_command},
    {"open_external", inline_, &open_external_command},
    {"native_request", inline_, NALVO_NATIVE_REQUEST_BODY},
    {"native_cancel", inline_, NALVO_NATIVE_CANCEL_BODY},
    {"speech_stage", task, NALVO_SPEECH_STAGE_BODY},
    {"speech_recording", task, NALVO_SPEECH_RECORDING_BODY},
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
    {"update_status", inline_, NALVO_UPDATE_STATUS_BODY},
    {"update_check", inline_, NALVO_UPDATE_CHECK_BODY},
    {"update_download", task, NALVO_UPDATE_DOWNLOAD_BODY},
    {"update_restart", task, NALVO_UPDATE_RESTART_BODY},
    {"update_prepared", inline_, NALVO_UPDATE_PREPARED_BODY},
    {"notifications_state", task, NALVO_NOTIFICATIONS_STATE_BODY},
    {"notifications_post", task, NALVO_NOTIFICATIONS_POST_BODY},
    {"notifications_clear", task, NALVO_NOTIFICATIONS_CLEAR_BODY},
    {"notifications_request_permission", task, NALVO_NOTIFICATIONS_REQUEST_PERMISSION_BODY},
    {"save_download", inline_, NALVO_SAVE_DOWNLOAD_BODY},
    {"open_attachment", inline_, NALVO_OPEN_ATTACHMENT_BODY},
    {"open_remote_attachment", task, NALVO_OPEN_REMOTE_ATTACHMENT_BODY},
    {"reveal_downloads", inline_, NALVO_REVEAL_DOWNLOADS_BODY},
    {"start_auth_server", task, NALVO_START_AUTH_SERVER_BODY},
    {"stop_auth_server", inline_, NALVO_STOP_AUTH_SERVER_BODY},
}};

// A body's failure that escapes as an exception still answers the command, with its text.
void run_guarded(decltype(CommandEntry::body) body, platform::App& app, platform::CommandRequest& request) {
    try {
        body(app, request);
    } catch (const std::exception& error) {
        request.responder.reject(error.what());
    }
}

} // namespace

std::span<const CommandEntry> command_table() { return kCommands; }

const CommandEntry* find_command(std::string_view name) {
    for (const auto& entry : kCommands)
        if (entry.name == name) return &entry;
    return nullptr;
}

bool handle_invoke(platform::App& app, platform::CommandRequest& request) {
    const auto* entry = find_command(request.name);
    if (!entry || !entry->body) return false;
    if (entry->run == inline_) {
        run_guarded(entry->body, app, request);
        return true;
    }
    // The task owns the request; its responder answers when the task ends (or rejects if
    // the task fails without answering).
    auto owned = std::make_shared<platform::CommandRequest>(std::move(request));
    auto body = entry->body;
    app.task_pool().spawn([&app, owned, body] { run_guarded(body, app, *owned); });
    return true;
}

} // namespace nalvo
