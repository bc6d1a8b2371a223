#pragma once
// Command bodies of the native-request channel and retained recordings, for the command table.
#include <platform/app.hpp>

namespace nalvo {

void native_request_command(platform::App& app, platform::CommandRequest& request);
void native_cancel_command(platform::App& app, platform::CommandRequest& request);
void speech_stage_command(platform::App& app, platform::CommandRequest& request);
void speech_recording_command(platform::App& app, platform::CommandRequest& request);

} // namespace nalvo
