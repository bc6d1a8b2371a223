/*
 * Runs update checks. check_for_updates claims the shared update_busy flag under the UpdateState
 * lock, run_update_check asks the feed asynchronously, and finish_update_check records the
 * outcome. Manual checks show the checking, up-to-date and error phases, while silent ones only
 * bring up a found release. A detached thread started by start_periodic_update_checker calls
 * check_for_updates after first_delay and then every period, until PeriodicUpdateCheck::stop sets
 * stopped and wakes it.
 */
#include "updates/update_check.hpp"

#include <cstdio>
#include <cstdlib>
#include <thread>

#include "lib/run_events.hpp"
#include "updates/update_state.hpp"

namespace nalvo {

platform::Result<std::unique_ptr<platform::Updater>> build_updater(platform::App& app) {
    auto service = app.state<platform::UpdaterService>();
    if (!service) return platform::fail("the updater service is not registered");
    return service->build(kUpdateRequestTimeout);
}

void check_for_updates(platform::App& app, bool manual) {
    auto state = app.state<UpdateState>();
    // Without UpdateState, or when the lock fails, no check starts and busy stays unset.
    if (!state) return;
    {
        auto fields = state->fields.lock();
        if (!fields) return;
        auto& record = **fields;
        if (record.update_busy) return;
        const auto& phase = record.status.phase;
        // A found release is never replaced by a check.
        if (phase == UpdatePhase::installing || phase == UpdatePhase::available || phase == UpdatePhase::ready) return;
        // Set in the same locked block as the test above, so two concurrent callers cannot both
        // start a check.
        record.update_busy = true;
    }
    if (manual) {
        change_update_state(app, [](UpdateFields& fields) {
            fields.status.phase = std::string(UpdatePhase::checking);
            fields.status.error.reset();
        });
    }
    run_update_check(app, manual);
}

void run_update_check(platform::App& app, bool manual) {
    auto updater = build_updater(app);
    // A missing updater service is reported along the same path as a failed request.
    if (!updater) return finish_update_check(app, manual, platform::fail(updater.error()));
    // The feed is asked on the network thread; the outcome is recorded there.
    (*updater)->check_async(app.http(),
                            [&app, manual](platform::Result<std::optional<platform::UpdateRecord>> outcome) {
                                finish_update_check(app, manual, std::move(outcome));
                            });
}

void finish_update_check(platform::App& app, bool manual,
                         platform::Result<std::optional<platform::UpdateRecord>> outcome) {
    if (outcome) {
        change_update_state(app, [&](UpdateFields& fields) {
            // A present record means a newer release. When there is none, a silent check goes back
            // to idle while a manual one reports up-to-date.
            if (*outcome) {
                store_available_update(fields, std::move(**outcome), UpdatePhase::available);
            } else {
                fields.status.phase = std::string(manual ? UpdatePhase::up_to_date : UpdatePhase::idle);
                fields.status.error.reset();
            }
            fields.update_busy = false;
        });
        return;
    }
    if (manual) {
        set_update_phase(app, UpdatePhase::error, "Could not check for updates. " + outcome.error());
        return;
    }
    // A silent failure never changes what the page shows.
    if (auto state = app.state<UpdateState>())
        if (auto fields = state->fields.lock()) (*fields)->update_busy = false;
    std::fprintf(stderr, "[nalvo-updater] Check failed: %s\n", outcome.error().c_str());
}

void check_for_updates_interactive(platform::App& app) {
    show_main_window(app);
    check_for_updates(app, true);
}

void update_check_command(platform::App& app, platform::CommandRequest& request) {
    // Only the main window may start a check. The reply resolves right away, before the check's
    // result is known.
    if (request.window_label != "main") return request.responder.reject(kUpdatesUnavailableHere);
    check_for_updates_interactive(app);
    request.responder.resolve(nullptr);
}

void PeriodicUpdateCheck::stop() {
    std::lock_guard lock(control_->mutex);
    control_->stopped = true;
    control_->wake.notify_all();
}

void periodic_update_checker(platform::App& app, UpdateSchedule schedule,
                             std::shared_ptr<PeriodicUpdateCheck::Control> control) {
    std::unique_lock lock(control->mutex);
    auto delay = schedule.first_delay;
    for (;;) {
        // With the predicate, a stop that comes before the wait begins is still seen, so stopping
        // before first_delay ends the thread without any check.
        if (control->wake.wait_for(lock, delay, [&] { return control->stopped; })) return;
        // Held across the start of the check, so stop() returns only once none is starting.
        check_for_updates(app, false);
        delay = schedule.period;
    }
}

UpdateSchedule update_schedule(platform::App& app) {
    if (auto configured = app.state<UpdateSchedule>()) return *configured;
    return {};
}

void start_periodic_update_checker(platform::App& app) {
    auto schedule = update_schedule(app);
    // The control is read back from the managed state, so the thread and the state's destructor
    // share the same Control.
    app.manage(std::make_shared<PeriodicUpdateCheck>());
    auto control = app.state<PeriodicUpdateCheck>()->control();
    try {
        // The thread keeps its own shared_ptr to Control, so Control stays alive while the thread
        // still waits.
        std::thread([&app, schedule, control] { periodic_update_checker(app, schedule, control); }).detach();
    } catch (const std::system_error& error) {
        std::fprintf(stderr, "failed to spawn thread: %s\n", error.what());
        std::fflush(stderr);
        // _Exit ends the process at once with 101 and runs no destructors or atexit handlers.
        std::_Exit(101);
    }
}

} // namespace nalvo
