// The shell itself as start-up assembles it (the same libraries as nalvo-desktop, the embedded
// web application, the speech module left to load on first use), plus one line on stdout:
// "LOADED <CLOCK_MONOTONIC ms>" when the main window's page has finished loading.
#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>

#include <platform/linux/desktop.hpp>

#include "lib/lib.hpp"
#include "lib/run_events.hpp"
#include "quick_nalvo/quick_nalvo.hpp"
#include "windows_speech/speech_module.hpp"
#include "windows_speech/worker.hpp"

int main(int argc, char** argv) {
    pthread_setname_np(pthread_self(), "main");
    std::vector<std::string> args(argv, argv + argc);
    nalvo::windows_speech::install_speech_worker();
    auto builder = nalvo::assemble_app(platform::linux_desktop::create_backend(args), args);
    builder.on_page_load(
        [](platform::App& app, const platform::WindowPtr& window, const platform::PageLoadEvent& event) {
            nalvo::on_quick_window_page_load(app, window, event);
            if (window->label() == "main" && event.stage == platform::PageLoadStage::finished) {
                timespec t;
                clock_gettime(CLOCK_MONOTONIC, &t);
                std::printf("LOADED %.3f\n", t.tv_sec * 1e3 + t.tv_nsec / 1e6);
                std::fflush(stdout);
            }
        });
    auto context = nalvo::build_context_on_thread(nalvo::assets::nalvo_www());
    auto app = builder.build(std::move(context));
    if (!app) {
        std::fprintf(stderr, "shell_host: %s\n", app.error().c_str());
        return 1;
    }
    (*app)->manage<platform::AudioCaptureHost>(nalvo::windows_speech::module_capture_host());
    (*app)->run(nalvo::handle_run_event);
}
