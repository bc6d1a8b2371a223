/*
 * Runs the app as an end-to-end test shell that a driver process steers through stdin and stdout.
 * Speech requests whose id begins with "e2e-held" are held until cancelled instead of reaching the
 * real worker, and their start and end are printed as NATIVE_ lines. One invoke command is taken
 * over to print its "report" argument as a REPORT line. A detached thread turns EMIT_TO lines from
 * stdin into window events and ends the process when stdin closes.
 */
#include "driven_shell.hpp"

#include <pthread.h>

#include <cstdio>
#include <iostream>
#include <thread>

#include <platform/args.hpp>
#include <platform/linux/desktop.hpp>

#include "bridge/bridge.hpp"
#include "lib/lib.hpp"
#include "lib/run_events.hpp"
#include "quick_nalvo/page_recovery.hpp"
#include "windows_speech/speech_module.hpp"
#include "windows_speech/worker.hpp"

namespace e2e {
namespace {

// Flushing after each line lets a driver reading a pipe see it at once rather than when the buffer
// fills.
void say(const std::string& line) {
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

// A recording that runs until it is cancelled stands in for any long request of a page: held
// (at most 60 s) until its cancel flag is set, it tells the driver how it ended.
void held_or_real(platform::App& app, std::string id, std::string method, platform::Json args,
                  nalvo::SpeechFlagsPtr flags) {
    // Only held ids that come with a flags object are held, since the loop below polls its cancel
    // field; everything else goes to the real speech request.
    if (!id.starts_with("e2e-held") || !flags)
        return nalvo::windows_speech::run_speech_request(app, std::move(id), std::move(method), std::move(args), flags);
    say("NATIVE_HELD " + id);
    for (auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
         !flags->cancel && std::chrono::steady_clock::now() < deadline;)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // The flag is read once so that the printed ending and the loop's exit agree.
    bool cancelled = flags->cancel;
    say("NATIVE_END " + id + (cancelled ? " cancelled" : " timed-out"));
    // The page gets the same cancelled error whether the hold was cancelled or timed out.
    nalvo::send_native_event(id, "error", {{"code", "cancelled"}, {"message", "Speech cancelled."}});
    nalvo::remove_speech_flags(id, flags);
}

// Expects lines like "EMIT_TO main ready {}", which emit event "ready" with payload {} to label
// "main"; other lines are ignored.
void read_driver_lines(platform::App& app) {
    std::string line;
    while (std::getline(std::cin, line)) {
        if (!line.starts_with("EMIT_TO ")) continue;
        // The label starts at index 8, just after the "EMIT_TO " prefix.
        auto label_end = line.find(' ', 8);
        auto event_end = label_end == std::string::npos ? label_end : line.find(' ', label_end + 1);
        if (event_end == std::string::npos) continue;
        // Parsing with exceptions off makes bad JSON yield a discarded value, so that line is
        // skipped.
        auto payload = platform::Json::parse(line.substr(event_end + 1), nullptr, false);
        if (payload.is_discarded()) continue;
        (void)app.emit_to(line.substr(8, label_end - 8), line.substr(label_end + 1, event_end - label_end - 1),
                          payload);
    }
    // Stdin closing means the driver is gone, so the whole process exits at once without
    // unwinding.
    std::_Exit(0);
}

} // namespace

int run_driven_shell(int argc, char** argv, const nalvo::assets::AssetTable& pages, std::string report_command,
                     const std::function<void(platform::Context&)>& adjust) {
    pthread_setname_np(pthread_self(), "main");
    std::vector<std::string> args(argv, argv + argc);
    nalvo::set_speech_worker(&held_or_real);
    auto builder = nalvo::assemble_app(platform::linux_desktop::create_backend(args), args);
    // Only requests named report_command are answered here; the rest go to the normal handler.
    builder.invoke_handler([report_command](platform::App& app, platform::CommandRequest& request) {
        if (request.name != report_command) return nalvo::handle_invoke(app, request);
        auto report = platform::args::any(request, "report");
        if (!report) {
            request.responder.reject(report.error());
            return true;
        }
        std::printf("REPORT %s\n", report->dump().c_str());
        std::fflush(stdout);
        request.responder.resolve(nullptr);
        return true;
    });
    auto context = nalvo::build_context_on_thread(pages);
    if (adjust) adjust(context);
    auto app = builder.build(std::move(context));
    if (!app) {
        std::fprintf(stderr, "%s: %s\n", args.empty() ? "driven shell" : args[0].c_str(), app.error().c_str());
        return 1;
    }
    (*app)->manage<platform::AudioCaptureHost>(nalvo::windows_speech::module_capture_host());
    // The reload limit's clock stands still: every ending that a test brings about falls within
    // one minute, however slowly the machine reloads the pages.
    auto recovery = std::make_shared<nalvo::PageRecovery>();
    // The clock always returns the start time.
    recovery->clock = [start = std::chrono::steady_clock::now()] { return start; };
    (*app)->manage(recovery);
    // The reader thread is detached because it never joins and ends the process itself.
    std::thread(read_driver_lines, std::ref(**app)).detach();
    (*app)->run(nalvo::handle_run_event);
}

} // namespace e2e
