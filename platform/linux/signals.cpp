// Termination signals become the framework's exit request, so a logout or a kill runs the same
// exit path as Quit; a second signal, when that path does not end in time, ends the process.
#include <fcntl.h>
#include <glib-unix.h>
#include <unistd.h>

#include <atomic>
#include <csignal>

#include "desktop_impl.hpp"

namespace platform::linux_desktop {

namespace {

int wake_fds[2] = {-1, -1};
std::atomic<int> signals_seen{0};

void on_signal(int number) {
    if (signals_seen.fetch_add(1) > 0) _exit(128 + number);
    const unsigned char byte = static_cast<unsigned char>(number);
    // Only async-signal-safe calls here; the loop reads the byte.
    [[maybe_unused]] auto ignored = ::write(wake_fds[1], &byte, 1);
}

struct Watch {
    Loop* loop;
    std::function<void()> on_first;
};

gboolean on_wake(gint fd, GIOCondition, gpointer data) {
    unsigned char byte;
    while (::read(fd, &byte, 1) > 0) {
    }
    auto* watch = static_cast<Watch*>(data);
    watch->on_first();
    return G_SOURCE_CONTINUE;
}

} // namespace

void watch_exit_signals(Loop& loop, std::function<void()> on_first) {
    if (wake_fds[0] >= 0) return;
    if (::pipe2(wake_fds, O_CLOEXEC | O_NONBLOCK) != 0) {
        g_printerr("[nalvo3-desktop] termination signals are not watched: %s\n", g_strerror(errno));
        return;
    }
    // Lives as long as the process, like the handlers.
    g_unix_fd_add(wake_fds[0], G_IO_IN, on_wake, new Watch{&loop, std::move(on_first)});
    struct sigaction action {};
    action.sa_handler = on_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (int number : {SIGTERM, SIGINT, SIGHUP}) ::sigaction(number, &action, nullptr);
}

} // namespace platform::linux_desktop
