/*
 * Runs a private pulseaudio daemon for the tests and feeds its pipe source in real time. start
 * points this process's environment at folders under dir_, spawns the daemon with the native
 * protocol, a null sink and the pipe source, waits for the socket and the pipe to appear, and
 * makes the pipe the default source. feed starts a thread that waits until some source output
 * exists, then writes 100 ms blocks of the samples followed by silence until feeding_ is cleared.
 * The destructor stops and joins that thread before terminating the daemon, and unsets
 * PULSE_SERVER.
 */
#include "dictation/pulse_server.hpp"

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace dictation_test {

using namespace std::chrono_literals;

PulseTestServer::PulseTestServer(std::filesystem::path dir)
    : dir_(std::move(dir)), socket_((dir_ / "native").string()), pipe_((dir_ / "mic.pipe").string()) {}

std::string PulseTestServer::start() {
    std::filesystem::create_directories(dir_ / "runtime");
    // These overwrite this process's environment, so the daemon, pactl and any later child inherit
    // the same folders and socket.
    setenv("XDG_RUNTIME_DIR", (dir_ / "runtime").c_str(), 1);
    setenv("PULSE_RUNTIME_PATH", (dir_ / "runtime" / "pulse").c_str(), 1);
    setenv("PULSE_STATE_PATH", (dir_ / "state").c_str(), 1);
    setenv("HOME", dir_.c_str(), 1);
    setenv("PULSE_SERVER", ("unix:" + socket_).c_str(), 1);
    // Anonymous authentication lets clients connect without a cookie file.
    const std::string protocol = "module-native-protocol-unix auth-anonymous=1 socket=" + socket_;
    const std::string source = "module-pipe-source source_name=mic format=s16le rate=16000 channels=1 file=" + pipe_;
    std::vector<std::string> args = {"pulseaudio",
                                     "-n",
                                     "--daemonize=no",
                                     "--exit-idle-time=-1",
                                     "--use-pid-file=no",
                                     "--log-target=stderr",
                                     "-L",
                                     protocol,
                                     "-L",
                                     "module-null-sink",
                                     "-L",
                                     source};
    std::vector<char*> argv;
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The daemon's stderr goes to server.log, which the start failure message points to.
    posix_spawn_file_actions_addopen(&actions, 2, (dir_ / "server.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int spawned = posix_spawnp(&server_, "pulseaudio", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) return "pulseaudio could not be started";
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    // Polls every 20 ms for up to 10 s; only a missing socket fails here, while a pipe source that
    // did not load shows up as the pactl failure below.
    while (!(std::filesystem::exists(socket_) && std::filesystem::exists(pipe_)) &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(20ms);
    if (!std::filesystem::exists(socket_))
        return "the sound server did not start (see " + (dir_ / "server.log").string() + ")";
    if (pactl("set-default-source mic") != 0) return "the pipe source could not be made the default";
    return {};
}

void PulseTestServer::feed(std::vector<float> samples) {
    feeding_ = true;
    feeder_ = std::thread([this, samples = std::move(samples)] {
        // The pipe keeps what is written before anyone records and hands it all to the first
        // recording at once: a program that took a while to start would be flooded with a
        // backlog that no microphone has. The microphone starts hearing when a recording starts.
        while (feeding_ && !recording()) std::this_thread::sleep_for(50ms);
        // Never blocked for good: a server that stops reading must not hold up the test's end.
        int fd = -1;
        // Opening a FIFO for writing with O_NONBLOCK fails while no reader holds it open, hence
        // the retry; clearing feeding_ ends the wait.
        while (feeding_ && (fd = ::open(pipe_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC)) < 0)
            std::this_thread::sleep_for(10ms);
        // fd is still negative only when feeding_ was cleared before the pipe could be opened.
        if (fd < 0) return;
        const auto begin = std::chrono::steady_clock::now();
        std::size_t at = 0;
        for (int chunk = 0; feeding_; ++chunk) {
            // 1,600 samples are 100 ms at 16 kHz; once the samples run out, each block is zeros.
            std::vector<std::int16_t> block(1'600);
            for (auto& value : block)
                value = at < samples.size() ? static_cast<std::int16_t>(std::lround(samples[at++] * 32767.0f)) : 0;
            // 3,200 bytes, under PIPE_BUF: the write is whole or refused.
            ssize_t written = -1;
            // EAGAIN and EINTR wait up to 100 ms for room and retry; any other error, or feeding_
            // cleared, leaves written negative and ends the feed.
            while (feeding_ && (written = ::write(fd, block.data(), block.size() * 2)) < 0 &&
                   (errno == EAGAIN || errno == EINTR)) {
                pollfd room{fd, POLLOUT, 0};
                ::poll(&room, 1, 100);
            }
            if (written < 0) break;
            // Sleeping until a deadline counted from begin holds ten blocks a second on average:
            // block 0 waits until begin + 100 ms, block 9 until begin + 1 s, however long the
            // writes took.
            std::this_thread::sleep_until(begin + (chunk + 1) * 100ms);
        }
        ::close(fd);
    });
}

bool PulseTestServer::recording() const {
    // Any output line counts as a recording; a pactl that fails prints nothing here and counts as
    // none.
    FILE* outputs = ::popen("pactl list short source-outputs 2>/dev/null", "r");
    if (!outputs) return false;
    char line[512];
    bool any = false;
    while (std::fgets(line, sizeof line, outputs)) any = true;
    ::pclose(outputs);
    return any;
}

int PulseTestServer::pactl(const std::string& command) const {
    // std::system returns the shell's status, zero only when pactl succeeded.
    return std::system(("pactl " + command + " >/dev/null 2>&1").c_str());
}

PulseTestServer::~PulseTestServer() {
    // Cleared before the join so every loop in the feeder ends, and the feeder is gone before the
    // server it writes to is killed.
    feeding_ = false;
    if (feeder_.joinable()) feeder_.join();
    // server_ stays -1 unless posix_spawnp succeeded.
    if (server_ > 0) {
        kill(server_, SIGTERM);
        int status = 0;
        waitpid(server_, &status, 0);
    }
    unsetenv("PULSE_SERVER");
}

} // namespace dictation_test
