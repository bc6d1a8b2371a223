#pragma once
// Checks of the update feed: silent ones on a schedule, manual ones from the tray and the page.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>

#include <platform/app.hpp>
#include <platform/updater.hpp>

namespace nalvo {

inline constexpr std::chrono::seconds kUpdateRequestTimeout{120};

// When the periodic checks happen and how long the windows may take to prepare a restart.
// The shell uses the first one managed, so a test that manages its own before start()
// shortens the periods.
struct UpdateSchedule {
    std::chrono::milliseconds first_delay{std::chrono::seconds(30)};
    std::chrono::milliseconds period{std::chrono::hours(6)};
    std::chrono::milliseconds prepare_timeout{std::chrono::seconds(10)};
    // The clock of the download's progress cadence; none: the steady clock. A test passes one it
    // steps, so the cadence it checks does not hang on when a busy machine delivers the chunks.
    std::function<std::chrono::steady_clock::time_point()> progress_clock;
};
UpdateSchedule update_schedule(platform::App& app);

// The stop signal of the periodic check thread. The thread ends at its next wake-up once
// stopped; the application's end stops it.
class PeriodicUpdateCheck {
public:
    struct Control {
        std::mutex mutex;
        std::condition_variable wake;
        bool stopped = false;
    };
    PeriodicUpdateCheck() : control_(std::make_shared<Control>()) {}
    ~PeriodicUpdateCheck() { stop(); }
    // Returns once no check is being started by the thread.
    void stop();
    const std::shared_ptr<Control>& control() const { return control_; }

private:
    std::shared_ptr<Control> control_;
};

// A fresh updater from the registered service, every request limited to 120 s.
platform::Result<std::unique_ptr<platform::Updater>> build_updater(platform::App& app);

// Starts a check unless a flow runs or a release is already found; returns at once.
void check_for_updates(platform::App& app, bool manual);
// Asks the feed without waiting; the outcome is recorded when it comes in.
void run_update_check(platform::App& app, bool manual);
void finish_update_check(platform::App& app, bool manual,
                         platform::Result<std::optional<platform::UpdateRecord>> outcome);
// Shows the main window, then a manual check (the tray item and update_check).
void check_for_updates_interactive(platform::App& app);

void periodic_update_checker(platform::App& app, UpdateSchedule schedule,
                             std::shared_ptr<PeriodicUpdateCheck::Control> control);
// Starts the periodic check thread (not kept); failing to start it ends the process.
void start_periodic_update_checker(platform::App& app);

void update_check_command(platform::App& app, platform::CommandRequest& request);

inline constexpr const char* kUpdatesUnavailableHere = "Updates are unavailable in this window.";

} // namespace nalvo
