#pragma once
// Command bodies of the native-request channel and retained recordings, for the command table.
#include <platform/app.hpp>

#define NALVO_NATIVE_REQUEST_BODY nullptr
#define NALVO_NATIVE_CANCEL_BODY nullptr
#define NALVO_SPEECH_STAGE_BODY nullptr
#define NALVO_SPEECH_RECORDING_BODY nullptr
