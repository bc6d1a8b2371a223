/*
 * Linux entry point: installs the speech worker, assembles the app on the Linux desktop backend
 * and builds it with a context made on its own thread. It then manages the audio capture host and
 * runs the event loop with handle_run_event.
 */
#include <cstdio>
#include <cstdlib>

#include <platform/linux/desktop.hpp>

#include "lib/lib.hpp"
#include "lib/run_events.hpp"
#include "windows_speech/speech_module.hpp"
#include "windows_speech/worker.hpp"

namespace nalvo {

void run(std::vector<std::string> args) {
    windows_speech::install_speech_worker();
    auto builder = assemble_app(platform::linux_desktop::create_backend(args), args);
    auto context = build_context_on_thread(assets::nalvo_www());
    auto app = builder.build(std::move(context));
    // A failed build ends the process with status 101, the same status used for context failures.
    if (!app) {
        std::fprintf(stderr, "error while building the Nalvo desktop shell: %s\n", app.error().c_str());
        std::fflush(stderr);
        std::_Exit(101);
    }
    (*app)->manage<platform::AudioCaptureHost>(windows_speech::module_capture_host());
    (*app)->run(handle_run_event);
}

} // namespace nalvo
