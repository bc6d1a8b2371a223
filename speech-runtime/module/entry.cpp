// The module's one exported symbol.
#include <speech_runtime/module.hpp>

// A differing interface version gets null; a matching one gets the same linked module every time.
extern "C" __attribute__((visibility("default"))) const speech::SpeechModule* nalvo_speech_module(
    int interface_version) {
    if (interface_version != speech::kSpeechModuleInterface) return nullptr;
    return &speech::linked_speech_module();
}
