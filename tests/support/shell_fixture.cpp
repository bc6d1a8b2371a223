/*
 * Builds a whole application on a headless desktop over a temporary root folder and lets tests
 * start it and send it commands. Each constructor settles the root and whether to remove it, then
 * build assembles the app from the desktop, the arguments and a context generated from an asset
 * table. The desktop is handed to assemble_app, and the fixture keeps only a raw pointer for
 * pumping and posting. invoke waits for the answer, while send posts the command to the desktop
 * and returns a shared slot the responder fills later.
 */
#include "support/shell_fixture.hpp"

#include <cstdlib>
#include <stdexcept>

#include "bridge/bridge.hpp"
#include "context/context.hpp"
#include "lib/lib.hpp"
#include "lib/run_events.hpp"

namespace nalvo::testing {

std::filesystem::path make_temp_dir(const std::string& prefix) {
    const char* base = std::getenv("TMPDIR");
    // An unset or empty TMPDIR falls back to /tmp. mkdtemp fills in the XXXXXX in place, so
    // pattern then names the created folder.
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/" + prefix + "XXXXXX";
    if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    return pattern;
}

// A null table means the default asset table. Only this constructor removes its root when the
// fixture goes.
ShellFixture::ShellFixture(std::vector<std::string> args, const assets::AssetTable* table) : root_(make_temp_dir()) {
    reset_process_flags_for_test();
    build(std::move(args), table);
}

// It shares the running fixture's root without owning it and does not reset process flags, so the
// first fixture's state is left alone.
ShellFixture::ShellFixture(const ShellFixture& running, std::vector<std::string> args)
    : root_(running.root_), owns_root_(false) {
    build(std::move(args), nullptr);
}

ShellFixture::ShellFixture(std::filesystem::path root, std::vector<std::string> args)
    : root_(std::move(root)), owns_root_(false) {
    reset_process_flags_for_test();
    build(std::move(args), nullptr);
}

void ShellFixture::build(std::vector<std::string> args, const assets::AssetTable* table) {
    auto desktop = std::make_unique<platform::headless::HeadlessDesktop>(root_);
    desktop_ = desktop.get();
    auto builder = assemble_app(std::move(desktop), std::move(args));
    auto context = generated_context(table ? *table : assets::nalvo_www());
    if (!context) throw std::runtime_error(context.error());
    auto app = builder.build(std::move(*context));
    if (!app) throw std::runtime_error(app.error());
    app_ = std::move(*app);
}

// The app goes first, so nothing is still writing into the root while it is removed. Removal
// errors are ignored.
ShellFixture::~ShellFixture() {
    app_.reset();
    std::error_code ignored;
    if (owns_root_) std::filesystem::remove_all(root_, ignored);
}

bool ShellFixture::start() {
    bool started = app_->start(handle_run_event);
    // Pumping after start runs whatever the start posted to the desktop.
    desktop_->pump();
    return started;
}

platform::CommandAnswer ShellFixture::invoke(const std::string& label, const std::string& name,
                                             platform::Json payload) {
    // Generous: a command over a 128 MiB buffer takes seconds under ThreadSanitizer on a busy
    // machine, and a limit only decides how long a hung command takes to fail.
    return desktop_->invoke(label, name, std::move(payload), std::chrono::seconds(60));
}

platform::CommandAnswer ShellFixture::invoke_raw(const std::string& label, const std::string& name,
                                                 platform::RawBody body) {
    return desktop_->invoke(label, name, std::move(body));
}

std::shared_ptr<SentCommand> ShellFixture::send(const std::string& label, const std::string& name,
                                                platform::Json payload) {
    auto sent = std::make_shared<SentCommand>();
    // The responder and the posted task both hold sent, so the slot outlives this call. The caller
    // reads the answer under the same mutex.
    platform::Responder responder([sent](platform::CommandAnswer answer) {
        std::lock_guard lock(sent->mutex);
        sent->answer = std::move(answer);
    });
    auto request = std::make_shared<platform::CommandRequest>(
        platform::CommandRequest{name, label, std::move(payload), std::move(responder)});
    // The task holds a raw pointer, so the fixture must outlive the desktop's running of it.
    auto* app = app_.get();
    // Benchmarks use this fixture too, so a command the handler does not take becomes the
    // answer instead of a test expectation.
    desktop_->post([app, request, sent] {
        // A true result means the handler took the command and will answer through the responder.
        if (nalvo::handle_invoke(*app, *request)) return;
        std::lock_guard lock(sent->mutex);
        sent->answer = platform::CommandError{"test: the command handler did not take " + request->name};
    });
    return sent;
}

bool is_error(const platform::CommandAnswer& answer) { return std::holds_alternative<platform::CommandError>(answer); }

std::string error_text(const platform::CommandAnswer& answer) {
    if (const auto* error = std::get_if<platform::CommandError>(&answer)) return error->text;
    return "<not an error>";
}

platform::Json json_value(const platform::CommandAnswer& answer) {
    if (const auto* json = std::get_if<platform::Json>(&answer)) return *json;
    // A non-JSON answer becomes a JSON string with the error text, or with "<not an error>" for
    // any other kind of answer.
    return platform::Json("<not json: " + error_text(answer) + ">");
}

} // namespace nalvo::testing
