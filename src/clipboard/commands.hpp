#pragma once
// Command bodies of the clipboard, for the command table. Each runs as a task of the runtime.
#include <platform/app.hpp>

namespace nalvo {

void clipboard_read_command(platform::App& app, platform::CommandRequest& request);
void clipboard_write_command(platform::App& app, platform::CommandRequest& request);
void clipboard_fetch_command(platform::App& app, platform::CommandRequest& request);

} // namespace nalvo
