#include "updates/update_install.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <set>
#include <thread>

#include <sys/stat.h>

#include <platform/args.hpp>
#include <platform/files.hpp>

#include "lib/run_events.hpp"
#include "native_bridge/native_bridge.hpp"
#include "updates/update_check.hpp"
#include "updates/update_download.hpp"
#include "updates/update_state.hpp"
#include "updates/update_trust.hpp"

// The page commands' argument decoder.
namespace args = platform::args;

namespace nalvo {

namespace fs = std::filesystem;

namespace {

constexpr const char* kFinishRecording = "Finish the active recording or capture before restarting.";
constexpr const char* kCouldNotFinishSaving = "Nalvo could not finish saving. Try restarting again.";

constexpr const char* kInstallAttempt = "install-attempt.json";
constexpr const char* kInstallerDidNotFinish = "The installer ended without replacing Nalvo.";

// What tells one staging from another: the release and its package's signature.
std::string attempt_text(const platform::UpdateRecord& record) {
    return platform::dump_json(platform::Json{{"version", record.version}, {"signature", record.signature}});
}

platform::Result<std::vector<std::uint8_t>> read_bytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return platform::fail(std::strerror(errno));
    std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return platform::fail(std::strerror(errno));
    return bytes;
}

bool was_install_attempted(platform::App& app, const platform::UpdateRecord& record) {
    auto dir = pending_update_dir(app);
    if (!dir) return false;
    auto text = read_bytes(*dir / kInstallAttempt);
    return text && std::string(text->begin(), text->end()) == attempt_text(record);
}

} // namespace

platform::Result<std::optional<platform::UpdateRecord>> load_staged_update(platform::App& app) {
    auto dir = NALVO_TRY(pending_update_dir(app));
    struct stat properties;
    if (::stat((dir / "manifest.json").c_str(), &properties) != 0) return std::nullopt;
    auto text = NALVO_TRY(read_bytes(dir / "manifest.json"));
    auto updater = NALVO_TRY(build_updater(app));
    auto manifest = NALVO_TRY(
        platform::parse_json_strict(std::string_view(reinterpret_cast<const char*>(text.data()), text.size())));
    auto record = NALVO_TRY(updater->evaluate(manifest));
    if (!record) return std::nullopt;
    auto package = NALVO_TRY(read_bytes(dir / "package"));
    NALVO_TRY(updater->verify(*record, package));
    return record;
}

platform::Status install_staged_update(platform::App& app) {
    auto record = NALVO_TRY(load_staged_update(app));
    if (!record) return platform::fail("No downloaded update is ready.");
    auto dir = NALVO_TRY(pending_update_dir(app));
    auto package = NALVO_TRY(read_bytes(dir / "package"));
    auto updater = NALVO_TRY(build_updater(app));
    // Noted once the installer runs, before the process ends: an installer that then fails to
    // replace the program leaves this note, and the next start does not run it again. Any
    // failure before it starts leaves no note, so the next start installs the staging.
    auto note_attempt = [&] {
        auto noted = platform::replace_file(dir / kInstallAttempt, attempt_text(*record));
        if (!noted)
            std::fprintf(stderr, "[nalvo-updater] Could not note the install attempt: %s\n", noted.error().c_str());
    };
    NALVO_TRY(updater->install(*record, package, note_attempt));
    // The process should have ended with the installer's start; where it did not, the staged
    // files are spent and the program starts again.
    discard_pending_update(app);
    app.restart();
    return platform::ok();
}

void install_staged_update_at_startup(platform::App& app) {
    auto installed = install_staged_update(app);
    if (installed) return;
    set_update_phase(app, UpdatePhase::ready, "Could not install the update. " + installed.error());
    startup_flags().fetch_or(kShowMainAtReady);
    show_main_window(app);
}

void spawn_startup_install(platform::App& app) {
    // Reading the staged files and starting the installer is file work.
    app.blocking_pool().spawn([&app] { install_staged_update_at_startup(app); });
}

namespace {

// The restart flow runs on the blocking pool (see spawn_update_restart), so this sleep
// holds no task worker.
platform::Status blocking_pause() {
    std::this_thread::sleep_for(kBlockingPause);
    return platform::ok();
}

enum class Answers { waiting, complete };

platform::Result<Answers> collect_answers(platform::App& app, UpdateState& state) {
    std::set<std::string> labels;
    for (const auto& window : app.windows()) labels.insert(window->label());
    auto fields = NALVO_TRY(state.fields.lock());
    for (const auto& [label, answer] : fields->prepare_responses)
        if (answer) return platform::fail(*answer);
    for (const auto& label : labels)
        if (!fields->prepare_responses.contains(label)) return Answers::waiting;
    return Answers::complete;
}

// Asks every page to prepare for the restart and waits until each open window has answered
// (a page's failure or the time limit ends the wait), then installs. A pending speech request
// refuses the restart, checked again after the wait since one may have started meanwhile.
platform::Status prepare_and_install(platform::App& app, UpdateState& state, std::uint64_t request_id) {
    if (has_pending_native_requests()) return platform::fail(kFinishRecording);
    NALVO_TRY(app.emit("nalvo:update-prepare", request_id));
    auto timeout = update_schedule(app).prepare_timeout;
    auto started = std::chrono::steady_clock::now();
    for (;;) {
        if (NALVO_TRY(collect_answers(app, state)) == Answers::complete) break;
        if (std::chrono::steady_clock::now() - started > timeout) return platform::fail(kCouldNotFinishSaving);
        NALVO_TRY(blocking_pause());
    }
    if (has_pending_native_requests()) return platform::fail(kFinishRecording);
    return install_staged_update(app);
}

} // namespace

platform::Result<platform::Json> update_restart(platform::App& app, const std::string& label) {
    if (label != "main") return platform::fail(kUpdatesUnavailableHere);
    auto state = app.state<UpdateState>();
    if (!state) return platform::fail("the update state is not set up");
    std::uint64_t request_id = 0;
    {
        auto fields = NALVO_TRY(state->fields.lock());
        auto& current = *fields;
        if (current.update_busy) return nullptr;
        if (current.status.phase != UpdatePhase::ready) return platform::fail("Download the update first.");
        current.update_busy = true;
        current.prepare_responses.clear();
        request_id = ++current.prepare_request_id;
    }
    // The pages turn inert on this status.
    change_update_state(app, [](UpdateFields& fields) {
        fields.status.phase = std::string(UpdatePhase::installing);
        fields.status.error.reset();
    });
    auto installed = prepare_and_install(app, *state, request_id);
    if (!installed) {
        set_update_phase(app, UpdatePhase::ready, installed.error());
        return platform::fail(installed.error());
    }
    return nullptr;
}

void spawn_update_restart(platform::App& app, platform::CommandRequest& request) {
    // The pages' preparation is awaited with pauses of up to 10 s in all: blocking work.
    auto responder = std::make_shared<platform::Responder>(std::move(request.responder));
    app.blocking_pool().run(
        [&app, label = request.window_label] { return update_restart(app, label); },
        [responder](platform::Result<platform::Json> outcome) { responder->answer(std::move(outcome)); },
        platform::kUnansweredCommand);
}

void update_prepared_command(platform::App& app, platform::CommandRequest& request) {
    auto request_id = args::u64(request, "requestId");
    if (!request_id) return request.responder.reject(request_id.error());
    auto error = args::optional_string(request, "error");
    if (!error) return request.responder.reject(error.error());
    auto state = app.state<UpdateState>();
    if (!state) return request.responder.reject("the update state is not set up");
    {
        auto fields = state->fields.lock();
        if (!fields) return request.responder.reject(fields.error());
        auto& current = **fields;
        // Late answers, to an earlier request or after the restart failed, are ignored.
        if (current.update_busy && *request_id == current.prepare_request_id)
            current.prepare_responses[request.window_label] = std::move(*error);
    }
    request.responder.resolve(nullptr);
}

platform::Status setup_updates(platform::App& app) {
    app.manage(std::make_shared<UpdateState>());
    // A test registers its own service (its feed and key) before setup; that one is kept.
    if (!app.state<platform::UpdaterService>()) {
        platform::UpdaterOptions options;
        options.config = app.config().updater;
        options.current_version = app.config().version;
        options.installer_dir = app.paths().cache / "update-installer";
        options.ca_file = update_feed_authority();
        platform::Backend* backend = &app.backend();
        options.exit_process = [backend](int code) { backend->exit_process(code); };
        auto service = NALVO_TRY(platform::make_updater_service(std::move(options)));
        app.manage(std::move(service));
    }
    change_update_state(app, [](UpdateFields& fields) {
        fields.status.enabled = true;
        fields.status.phase = std::string(UpdatePhase::idle);
    });

    auto staged = load_staged_update(app);
    if (staged && *staged && was_install_attempted(app, **staged)) {
        // The installer of this staging already ran and the old program started again: running
        // it once more would only repeat that at every start.
        auto record = std::move(**staged);
        discard_pending_update(app);
        change_update_state(app, [&](UpdateFields& fields) {
            store_available_update(fields, std::move(record), UpdatePhase::available);
            fields.status.error = std::string("Could not install the update. ") + kInstallerDidNotFinish;
        });
        startup_flags().fetch_or(kShowMainAtReady);
        show_main_window(app);
    } else if (!staged) {
        discard_pending_update(app);
        std::fprintf(stderr, "[nalvo-updater] Discarded invalid pending update: %s\n", staged.error().c_str());
    } else if (!*staged) {
        discard_pending_update(app);
    } else {
        mark_update_installing(app, std::move(**staged));
        spawn_startup_install(app);
    }
    start_periodic_update_checker(app);
    return platform::ok();
}

} // namespace nalvo
