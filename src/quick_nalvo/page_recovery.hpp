#pragma once
// A window whose page process ended (a crash, the system's memory limit, a kill: anything but
// the shell closing the window) gets its page back as at its first load. A page that keeps
// ending must not spin: at most kMaxPageReloads reloads within kPageReloadPeriod per window,
// then the desktop's stopped page, whose button is the user's own reload.
//
// Called on the event-loop thread by the window hooks. The PageRecovery lock is held for one
// read-modify-write only, never across a window call.
#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <string>
#include <string_view>

#include <platform/app.hpp>
#include <platform/mutex.hpp>

namespace nalvo {

inline constexpr std::size_t kMaxPageReloads = 3;
inline constexpr std::chrono::seconds kPageReloadPeriod{60};

using RecoveryClock = std::function<std::chrono::steady_clock::time_point()>;

// The reloads of one window within the period before now.
class ReloadLimit {
public:
    // Whether one more reload may happen at `now`; a reload allowed is counted, one refused
    // is not.
    bool take(std::chrono::steady_clock::time_point now);

private:
    std::deque<std::chrono::steady_clock::time_point> recent_;
};

// The shell uses the first one managed: a test that manages its own before the first ending
// drives the period with a clock that it steps.
struct PageRecovery {
    RecoveryClock clock;  // none: the steady clock
    struct Window {
        ReloadLimit reloads;
        bool stopped = false;  // the stopped page is shown; no page of the app loaded since
    };
    platform::Mutex<std::map<std::string, Window, std::less<>>> windows;
};

enum class Recovery { reload, stopped_page, left_as_is };

// Counts the ending of the window's page and says what follows it.
Recovery decide_page_recovery(platform::App& app, std::string_view label);
// The ending itself: one log line with the engine's reason, then the reload or the stopped page.
void recover_ended_page(platform::App& app, const platform::WindowPtr& window, platform::PageEndReason reason);
// A page of the app started loading in the window (a reload, the stopped page's button).
void note_page_loading(platform::App& app, std::string_view label);
// The window was destroyed: what was counted for it goes too.
void forget_page_recovery(platform::App& app, std::string_view label);
bool shows_stopped_page(platform::App& app, std::string_view label);

const char* page_end_reason_text(platform::PageEndReason reason);
platform::StoppedPage stopped_page_text();

} // namespace nalvo
