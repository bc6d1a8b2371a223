// The shell side: App on the linux backend with the page API scripts, showing the same page
// from memory through the nalvo scheme. Prints "LOADED <CLOCK_MONOTONIC ms>" at the main
// page's load-finished and "RTT {...}" when the page has measured the command round trip.
//   bench_host <checkout>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <iostream>
#include <sstream>
#include <thread>

#include <platform/app.hpp>
#include <platform/linux/desktop.hpp>

#include "text_file.hpp"

#include "bench_page.hpp"

namespace {

// Converts CLOCK_MONOTONIC to milliseconds: 5 s and 250,000,000 ns give 5250.0, on the same scale
// as the bare program's LOADED line.
double now_ms() {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec * 1e3 + t.tv_nsec / 1e6;
}

// Serves every request, whatever its path, as "/index.html" holding the one page's bytes.
class PageAsset final : public platform::AssetSource {
public:
    explicit PageAsset(std::string_view page) : page_(page) {}
    std::optional<platform::Asset> resolve(std::string_view) const override {
        return platform::Asset{"/index.html", {page_.begin(), page_.end()}};
    }

private:
    // A non-owning view, so the page text must outlive the asset; the kBenchPage and kStallPage
    // literals passed here do.
    std::string_view page_;
};

} // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv, argv + argc);
    // The first argument is the checkout that the page API scripts are read from; it defaults to
    // the current folder.
    std::filesystem::path source = args.size() > 1 ? args[1] : ".";
    // --stall: two windows, the large-body benchmark of the transport (started by "STALL");
    // --big: its first window alone.
    bool stall = args.size() > 2 && args[2] == "--stall";
    bool big = args.size() > 2 && args[2] == "--big";
    platform::AppBuilder builder(platform::linux_desktop::create_backend(args), args);
    builder
        .on_page_load([](platform::App&, const platform::WindowPtr&, const platform::PageLoadEvent& event) {
            if (event.stage == platform::PageLoadStage::finished) {
                std::printf("LOADED %.3f\n", now_ms());
                std::fflush(stdout);
            }
        })
        .invoke_handler([](platform::App& app, platform::CommandRequest& request) {
            // Returns true for the four bench commands it answers and false for any other name,
            // leaving that command unhandled here.
            if (request.name == "bench_ping") {
                request.responder.resolve(nullptr);
            } else if (request.name == "bench_big") {
                // Answers with the number of records received, so the page sees the 30 MB body
                // arrive whole.
                request.responder.resolve(std::get<platform::Json>(request.payload)["items"].size());
            } else if (request.name == "bench_busy") {
                (void)app.emit("bench:stall-busy", std::get<platform::Json>(request.payload)["busy"]);
                request.responder.resolve(nullptr);
            } else if (request.name == "bench_report") {
                // Prints the page's report as one "RTT" line, in JSON, for the driver to read.
                std::printf("RTT %s\n", platform::dump_json(std::get<platform::Json>(request.payload)).c_str());
                std::fflush(stdout);
                request.responder.resolve(nullptr);
            } else {
                return false;
            }
            return true;
        })
        .setup([](platform::App& app) -> platform::Status {
            // Opens each configured window, one without --stall and two with it.
            for (const auto& window : app.config().windows) NALVO_TRY(app.create_window(window, ""));
            return platform::ok();
        });
    platform::Context context;
    context.config.product_name = "Nalvo bench";
    context.config.version = "0.0.1";
    context.config.identifier = "org.nalvo.bench";
    platform::WindowConfig main;
    main.label = "main";
    main.url = "/";
    main.title = "bench";
    main.width = 1280;
    main.height = 800;
    main.visible = true;
    context.config.windows = {main};
    if (stall) {
        // Copies main, so the second window shows the same page and differs only in label and
        // size; the page uses the label to pick its role.
        auto second = main;
        second.label = "second";
        second.width = 400;
        second.height = 300;
        context.config.windows.push_back(second);
    }
    // --big uses the stall page with "main" alone, so its large bodies run with no second window.
    context.assets = std::make_shared<PageAsset>(stall || big ? kStallPage : kBenchPage);
    context.page_api_scripts = {e2e::read_text_file(source / "platform/page/page-api.js"),
                                e2e::read_text_file(source / "platform/page/opener-links.js")};
    auto app = builder.build(std::move(context));
    if (!app) {
        std::fprintf(stderr, "bench_host: %s\n", app.error().c_str());
        return 1;
    }
    platform::App* running = app->get();
    // Reads stdin on its own thread and hands each emit to the app through post. Lines other than
    // START and STALL are ignored, and the thread ends when stdin closes.
    std::thread([running] {
        for (std::string line; std::getline(std::cin, line);)
            if (line == "START") running->post([running] { (void)running->emit("bench:start", nullptr); });
            else if (line == "STALL") running->post([running] { (void)running->emit("bench:stall", nullptr); });
    }).detach();
    (*app)->run(nullptr);
}
