// The shell as start-up assembles it, on the real desktop, with a page that dictates and the
// synthetic model installed beside this program in place of the shipped one.
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <unistd.h>

#include <platform/audio/pulse_capture.hpp>
#include <platform/linux/desktop.hpp>

#include "lib/lib.hpp"
#include "lib/run_events.hpp"
#include "updates/update_check.hpp"
#include "windows_speech/worker.hpp"

namespace nalvo::assets {
const AssetTable& dictation_page();
}

int main(int argc, char** argv) {
    // The pages' console lines go to the error stream; the test reads one stream.
    dup2(STDOUT_FILENO, STDERR_FILENO);
    std::vector<std::string> args(argv, argv + argc);
    nalvo::windows_speech::install_speech_worker();
    platform::linux_desktop::DesktopOptions options;
    options.console_to_stdout = true;
    auto builder = nalvo::assemble_app(platform::linux_desktop::create_backend(args, options), args);
    auto app = builder.build(nalvo::build_context_on_thread(nalvo::assets::dictation_page()));
    if (!app) {
        std::fprintf(stderr, "host: %s\n", app.error().c_str());
        return 3;
    }
    auto model = (*app)->paths().resources / "speech" / HOST_MODEL_FILE;
    auto digest = speech::sha256_file_hex(model);
    if (!digest) {
        std::fprintf(stderr, "host: no model at %s\n", model.c_str());
        return 3;
    }
    auto settings = std::make_shared<nalvo::windows_speech::SpeechWorkerSettings>();
    settings->model_spec = speech::ModelSpec{HOST_MODEL_FILE, std::filesystem::file_size(model), *digest};
    settings->inference_threads = 1;
    (*app)->manage(settings);
    // No update check against the release feed while the test runs.
    (*app)->manage(
        std::make_shared<nalvo::UpdateSchedule>(nalvo::UpdateSchedule{std::chrono::hours(24), std::chrono::hours(24)}));
    (*app)->manage<platform::AudioCaptureHost>(std::make_shared<platform::audio::PulseCaptureHost>());
    (*app)->run(nalvo::handle_run_event);
}
