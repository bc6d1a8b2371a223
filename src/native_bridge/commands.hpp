#pragma once
// Command bodies of the native-request channel and retained recordings, for the command table.
#include <platform/app.hpp>

namespace nalvo {

void native_request_command(platform::App& app, platform::CommandRequest& request);
void native_cancel_command(platform::App& app, platform::CommandRequest& request);
void speech_stage_command(platform::App& app, platform::CommandRequest& request);
void speech_recording_command(platform::App& app, platform::CommandRequest& request);

} // namespace nalvo

#define NALVO_NATIVE_REQUEST_BODY &::nalvo::native_request_command
#define NALVO_NATIVE_CANCEL_BODY &::nalvo::native_cancel_command
#define NALVO_SPEECH_STAGE_BODY &::nalvo::speech_stage_command
#define NALVO_SPEECH_RECORDING_BODY &::nalvo::speech_recording_command
