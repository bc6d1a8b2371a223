/*
 * Assembles the application, builds its context on a thread of its own, reads the start-up flags
 * and runs the setup hook. assemble_app registers setup_app among its hooks, and the context must
 * exist before the builder can build the app. setup_app reads the same flags again from the app's
 * arguments. It then either hands everything to the speech self-test, or installs the shortcut,
 * tray, windows, native inbox capture and updates. Its last step sets or clears kShowMainAtReady
 * in startup_flags, which the ready event later reads.
 */
#include "lib/lib.hpp"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>

#include <pthread.h>

#include "auth_server/auth_server.hpp"
#include "bridge/bridge.hpp"
#include "clipboard_windows/transfer_io.hpp"
#include "context/context.hpp"
#include "lib/run_events.hpp"
#include "quick_nalvo/quick_nalvo.hpp"
#include "quick_nalvo/review_state.hpp"
#include "scripts/window_scripts.hpp"
#include "shortcut/shortcut.hpp"
#include "speech_smoke.hpp"
#include "tray/tray.hpp"
#include "updates/update_install.hpp"
#include "updates/update_state.hpp"

namespace nalvo {

platform::AppBuilder assemble_app(std::unique_ptr<platform::Backend> backend, std::vector<std::string> args) {
    // The self-test runs in its own process even beside a running instance: handed over, it
    // would end with status 0 without having run.
    bool self_test = read_startup_args(args).speech_smoke.has_value();
    // The flags are read before args is moved into the builder, because the move leaves args
    // unusable here.
    platform::AppBuilder builder(std::move(backend), std::move(args));
    if (!self_test) builder.single_instance(handle_second_instance);
    builder.autostart({"--minimized"})
        .clipboard()
        .opener()
        .global_shortcut(handle_global_shortcut)
        .on_page_load(on_quick_window_page_load)
        .manage(std::make_shared<ShortcutState>())
        .manage(std::make_shared<AuthServerState>())
        .manage(std::make_shared<ReviewState>())
        .invoke_handler(handle_invoke)
        .setup(setup_app)
        .on_window_event(on_app_window_event);
    return builder;
}

namespace {

// Shared by the creating thread and the worker. The worker fills in either context or error, and
// they are read only after the join.
struct ContextJob {
    const assets::AssetTable* table;
    ContextFactory factory;
    std::optional<platform::Context> context;
    std::string error;
};

// Catches every exception, because one escaping the thread function would terminate the process.
// On success error stays empty; on failure context stays empty.
void* context_thread_main(void* raw) {
    auto* job = static_cast<ContextJob*>(raw);
    pthread_setname_np(pthread_self(), "ctx-generated");
    try {
        auto context = job->factory(*job->table);
        if (context) job->context = std::move(*context);
        else job->error = context.error();
    } catch (const std::exception& error) {
        job->error = error.what();
    } catch (...) {
        job->error = "unknown failure";
    }
    return nullptr;
}

} // namespace

platform::Context build_context_on_thread(const assets::AssetTable& table, ContextFactory factory) {
    // A null factory falls back to generated_context. The job lives in this frame, which outlives
    // the thread because the thread is joined below.
    ContextJob job{&table, factory ? factory : &generated_context, std::nullopt, {}};
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setstacksize(&attributes, kContextThreadStack);
    pthread_t thread;
    int started = pthread_create(&thread, &attributes, context_thread_main, &job);
    // The attributes are needed only by pthread_create, so they are destroyed at once, whether or
    // not it succeeded.
    pthread_attr_destroy(&attributes);
    if (started != 0) {
        std::fprintf(stderr, "unable to create thread with 8MiB stack: %s\n", std::strerror(started));
        std::fflush(stderr);
        // _Exit ends the process without running atexit handlers or static destructors.
        std::_Exit(101);
    }
    pthread_join(thread, nullptr);
    // An empty context means the factory returned an error or threw; the message comes from
    // job.error.
    if (!job.context) {
        std::fprintf(stderr, "[nalvo3-desktop] the generated application context panicked during creation: %s\n",
                     job.error.c_str());
        std::fflush(stderr);
        std::_Exit(101);
    }
    return std::move(*job.context);
}

// Each flag counts wherever it appears, argv[0] included, and repeats are harmless. For example,
// {"app", "--minimized", "--speech-smoke"} gives minimized = true and speech_smoke = 2.
StartupArgs read_startup_args(const std::vector<std::string>& args) {
    StartupArgs flags;
    for (const auto& arg : args)
        if (arg == "--minimized") flags.minimized = true;
    for (const auto& arg : args)
        if (arg == "--native-inbox") flags.native_inbox = true;
    for (std::size_t i = 0; i < args.size(); ++i)
        if (args[i] == "--speech-smoke") {
            flags.speech_smoke = i;
            break;
        }
    return flags;
}

platform::Status setup_app(platform::App& app) {
    auto flags = read_startup_args(app.args());

    if (flags.speech_smoke) {
        // The self-test replaces the working state: no shortcut, tray, window or flag.
        run_speech_smoke_test(app, app.args(), *flags.speech_smoke);
        return platform::ok();
    }

    auto shortcuts = app.state<ShortcutState>();
    auto config = load_shortcut_config(app);
    // The configuration is stored only when ShortcutState is managed. A failed lock ends setup
    // with that error.
    if (shortcuts) {
        auto current = NALVO_TRY(shortcuts->config.lock());
        *current = config;
    }
    // A failed registration is only logged, and setup continues without the shortcut.
    if (auto registered = register_shortcut(app, config); !registered)
        std::fprintf(stderr, "[nalvo3-desktop] initial shortcut registration failed: %s\n", registered.error().c_str());

    if (auto tray = build_tray(app); !tray) return tray;

    for (const auto& entry : app.config().windows) {
        // Only the window labelled "quick-nalvo" gets the quick-window variant of the init script.
        auto window = app.create_window(entry, window_init_script(entry.label == "quick-nalvo"));
        if (!window) return platform::fail(window.error());
    }
    if (auto main = app.get_window("main")) NALVO_TRY(main->set_decorations(false));

    if (flags.native_inbox) start_native_inbox_capture(app);

    NALVO_TRY(setup_updates(app));
    // Pruning runs on the blocking pool, so setup does not wait for it.
    app.blocking_pool().spawn([&app] { clipboard_windows::prune_clipboard_staging(app); });

    // Only the kShowMainAtReady bit changes, and the other bits are kept. For example, flags 3
    // with the bit cleared become 2.
    if (flags.minimized || flags.native_inbox || is_update_installing(app))
        startup_flags().fetch_and(static_cast<std::uint8_t>(~kShowMainAtReady));
    else startup_flags().fetch_or(kShowMainAtReady);
    return platform::ok();
}

} // namespace nalvo
