#pragma once
// A private PulseAudio server whose default source is a pipe that the test feeds in real
// time. It points this process's environment (PULSE_SERVER and the runtime folders) at itself,
// so clients started by the test, child processes included, use it.
#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <sys/types.h>

namespace dictation_test {

class PulseTestServer {
public:
    explicit PulseTestServer(std::filesystem::path dir);
    ~PulseTestServer();
    PulseTestServer(const PulseTestServer&) = delete;
    PulseTestServer& operator=(const PulseTestServer&) = delete;

    // Starts the server; empty on success, else what went wrong.
    std::string start();
    // Writes the samples into the pipe in real time from the moment a recording starts, then
    // silence until the server stops; the writer stays open, since the pipe source stops
    // delivering when its writer closes.
    void feed(std::vector<float> samples);
    int pactl(const std::string& command) const;
    const std::string& socket() const { return socket_; }

private:
    bool recording() const;
    std::filesystem::path dir_;
    std::string socket_;
    std::string pipe_;
    pid_t server_ = -1;
    std::atomic<bool> feeding_{false};
    std::thread feeder_;
};

} // namespace dictation_test
