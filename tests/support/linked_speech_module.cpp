// Test programs run the speech runtime linked in, in place of loading libnalvo-speech.so from
// beside an executable that the test build does not put there.
#include <speech_runtime/module.hpp>

#include "windows_speech/speech_module.hpp"

namespace {
const bool linked = [] {
    nalvo::windows_speech::testing::use_speech_module(&speech::linked_speech_module());
    return true;
}();
} // namespace
