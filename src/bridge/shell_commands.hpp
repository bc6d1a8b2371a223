/*
 * Declares three shell command bodies, each answering through its request's responder, for the
 * bridge's command table.
 */
#pragma once
#include <platform/app.hpp>

namespace nalvo {

void platform_name_command(platform::App& app, platform::CommandRequest& request);
void feasibility_report_command(platform::App& app, platform::CommandRequest& request);
void open_external_command(platform::App& app, platform::CommandRequest& request);

} // namespace nalvo
