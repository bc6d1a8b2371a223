/*
 * Decides, per window label, what follows when a page process ends, and carries it out: reload
 * while the window's ReloadLimit allows, then show the stopped page once, then leave the window
 * alone. The state is one PageRecovery held by the app, created on the first ending.
 * note_page_loading clears the stopped flag so later endings count again, and forget_page_recovery
 * drops a label whose window was destroyed. The remaining lookups never create the state, so
 * before any ending they report nothing stopped.
 */
#include "quick_nalvo/page_recovery.hpp"

#include <cstdio>
#include <memory>

#include "context/context.hpp"

namespace nalvo {

namespace {

// Re-reading after manage returns the instance the app actually holds, so a PageRecovery a test
// managed earlier is the one used.
std::shared_ptr<PageRecovery> recovery_of(platform::App& app) {
    if (auto state = app.state<PageRecovery>()) return state;
    app.manage(std::make_shared<PageRecovery>());
    return app.state<PageRecovery>();
}

std::chrono::steady_clock::time_point now_of(const PageRecovery& recovery) {
    // A clock set in the state replaces the steady clock, letting tests step the reload period.
    return recovery.clock ? recovery.clock() : std::chrono::steady_clock::now();
}

void log_line(const std::string& label, platform::PageEndReason reason, const char* outcome) {
    std::fprintf(stderr, "[nalvo3-desktop] the page of window %s ended (%s): %s\n", label.c_str(),
                 page_end_reason_text(reason), outcome);
    std::fflush(stderr);
}

} // namespace

// Drops timestamps at least kPageReloadPeriod old, then allows a reload if fewer than
// kMaxPageReloads remain. With 3 per 60 s, reloads at 0, 10 and 20 s are taken and one at 30 s is
// refused; one at 60 s is taken, because the entry from 0 s has just aged out.
bool ReloadLimit::take(std::chrono::steady_clock::time_point now) {
    while (!recent_.empty() && now - recent_.front() >= kPageReloadPeriod) recent_.pop_front();
    if (recent_.size() >= kMaxPageReloads) return false;
    recent_.push_back(now);
    return true;
}

Recovery decide_page_recovery(platform::App& app, std::string_view label) {
    auto recovery = recovery_of(app);
    auto now = now_of(*recovery);
    auto windows = recovery->windows.lock();
    // Without the count, a reload could spin: the window is left as the engine left it.
    if (!windows) return Recovery::left_as_is;
    auto found = (*windows)->find(label);
    // A window's first ending creates its record, so its first three endings reload.
    if (found == (*windows)->end()) found = (*windows)->emplace(std::string(label), PageRecovery::Window{}).first;
    auto& window = found->second;
    // The stopped page's own process: showing it again could spin as well.
    if (window.stopped) return Recovery::left_as_is;
    if (window.reloads.take(now)) return Recovery::reload;
    // Once refused, the stopped flag turns every further ending into left_as_is until
    // note_page_loading clears it.
    window.stopped = true;
    return Recovery::stopped_page;
}

void recover_ended_page(platform::App& app, const platform::WindowPtr& window, platform::PageEndReason reason) {
    const auto& label = window->label();
    switch (decide_page_recovery(app, label)) {
    case Recovery::reload:
        log_line(label, reason, "loading it again");
        // A failed reload is only logged; the ending was already counted against the limit.
        if (auto loaded = window->reload(); !loaded)
            std::fprintf(stderr, "[nalvo3-desktop] could not load the page of window %s again: %s\n", label.c_str(),
                         loaded.error().c_str());
        break;
    case Recovery::stopped_page:
        log_line(label, reason,
                 "it was loaded again too often within a minute; showing that the app stopped responding");
        if (auto shown = window->show_stopped_page(stopped_page_text()); !shown)
            std::fprintf(stderr, "[nalvo3-desktop] could not show the stopped page in window %s: %s\n", label.c_str(),
                         shown.error().c_str());
        break;
    case Recovery::left_as_is: log_line(label, reason, "left as it is"); break;
    }
    std::fflush(stderr);
}

void note_page_loading(platform::App& app, std::string_view label) {
    auto recovery = app.state<PageRecovery>();
    if (!recovery) return;
    auto windows = recovery->windows.lock();
    if (!windows) return;
    if (auto found = (*windows)->find(label); found != (*windows)->end()) found->second.stopped = false;
}

void forget_page_recovery(platform::App& app, std::string_view label) {
    auto recovery = app.state<PageRecovery>();
    if (!recovery) return;
    auto windows = recovery->windows.lock();
    if (!windows) return;
    if (auto found = (*windows)->find(label); found != (*windows)->end()) (*windows)->erase(found);
}

bool shows_stopped_page(platform::App& app, std::string_view label) {
    auto recovery = app.state<PageRecovery>();
    if (!recovery) return false;
    auto windows = recovery->windows.lock();
    if (!windows) return false;
    auto found = (*windows)->find(label);
    return found != (*windows)->end() && found->second.stopped;
}

const char* page_end_reason_text(platform::PageEndReason reason) {
    switch (reason) {
    case platform::PageEndReason::crashed: return "crashed";
    case platform::PageEndReason::exceeded_memory: return "exceeded memory";
    case platform::PageEndReason::terminated: return "terminated";
    }
    // Reached only for a reason value outside the three listed cases.
    return "ended";
}

platform::StoppedPage stopped_page_text() {
    const std::string product(kProductName);
    return {product + " stopped responding", "The app in this window stopped responding and was closed.", "Reload"};
}

} // namespace nalvo
