#pragma once
// A program under test as a child process: lines it writes to stdout are collected, lines
// can be sent to its stdin, and it is stopped when the object goes.
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace e2e {

using namespace std::chrono_literals;

class HostProcess {
public:
    HostProcess(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env);
    ~HostProcess();
    HostProcess(const HostProcess&) = delete;
    HostProcess& operator=(const HostProcess&) = delete;

    // The first line (at or after `from`) that matches, or none after the time-out.
    std::optional<std::string> wait_line(const std::function<bool(const std::string&)>& match,
                                         std::chrono::milliseconds limit, std::size_t from = 0);
    std::optional<std::string> wait_prefix(const std::string& prefix, std::chrono::milliseconds limit,
                                           std::size_t from = 0);
    std::vector<std::string> lines() const;
    void send(const std::string& line);
    // The exit status, or none when it is still running after the time-out.
    std::optional<int> wait_exit(std::chrono::milliseconds limit);
    // Stops it with SIGSTOP and returns once every thread of it has stopped (false when it did
    // not within the limit, or ended instead); resume lets it go on.
    bool pause(std::chrono::milliseconds limit);
    void resume();
    int pid() const { return pid_; }

private:
    void read_loop();
    int pid_ = -1;
    int in_fd_ = -1;
    int out_fd_ = -1;
    std::optional<int> status_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> lines_;
    bool eof_ = false;
    std::thread reader_;
};

// Runs a command line to its end (bounded) and returns its stdout; none on failure or time-out.
std::optional<std::string> run_command(const std::vector<std::string>& argv, std::chrono::milliseconds limit = 10s);

} // namespace e2e
