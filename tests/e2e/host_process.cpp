/*
 * Runs a program as a child joined by two pipes, one to its stdin and one from its stdout, which a
 * reader thread splits into lines. read_loop fills lines_ and sets eof_ under mutex_, and wakes
 * wait_line through changed_. wait_exit, pause and resume act on the pid, and once status_ is set
 * no more signals are sent. The destructor ends the child, closes stdin, joins the reader and only
 * then closes stdout's read end.
 */
#include "host_process.hpp"

#include <cerrno>
#include <csignal>
#include <cstring>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace e2e {

namespace {

// Inherited entries whose name env overrides are dropped, then env's pairs are appended: an
// inherited PATH=/bin with env {PATH: /x} leaves only PATH=/x.
std::vector<std::string> merged_environment(const std::map<std::string, std::string>& env) {
    std::vector<std::string> out;
    for (char** entry = environ; *entry; ++entry) {
        std::string text(*entry);
        auto name = text.substr(0, text.find('='));
        if (!env.contains(name)) out.push_back(text);
    }
    for (const auto& [name, value] : env) out.push_back(name + "=" + value);
    return out;
}

// The pointers point into strings, which must not change until the spawn is done; the final null
// ends the list, as posix_spawn needs.
std::vector<char*> pointers(std::vector<std::string>& strings) {
    std::vector<char*> out;
    for (auto& s : strings) out.push_back(s.data());
    out.push_back(nullptr);
    return out;
}

// Polls every 10 ms and returns the exit code, or 128 plus the signal that ended the child
// (SIGTERM gives 143); -1 when waitpid fails; none at the deadline.
std::optional<int> reap(int pid, std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        int status = 0;
        int done = waitpid(pid, &status, WNOHANG);
        if (done == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        if (done < 0) return -1;
        if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
        std::this_thread::sleep_for(10ms);
    }
}

} // namespace

HostProcess::HostProcess(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env) {
    int in[2], out[2];
    // Close-on-exec leaves only the dup2 copies, fds 0 and 1, in the child; if a pipe fails, no
    // child or reader starts and every fd stays -1.
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    auto args = argv;
    auto environment = merged_environment(env);
    auto arg_ptrs = pointers(args);
    auto env_ptrs = pointers(environment);
    pid_t pid = -1;
    if (posix_spawn(&pid, args[0].c_str(), &actions, nullptr, arg_ptrs.data(), env_ptrs.data()) == 0) pid_ = pid;
    posix_spawn_file_actions_destroy(&actions);
    // Without these closes, the reader would never see end of file after the child exits.
    close(in[0]);
    close(out[1]);
    in_fd_ = in[1];
    out_fd_ = out[0];
    // Started even when the spawn failed: nobody then holds the write end, so the first read
    // returns 0 and eof_ is set.
    reader_ = std::thread([this] { read_loop(); });
}

HostProcess::~HostProcess() {
    if (pid_ > 0 && !status_) {
        kill(pid_, SIGTERM);
        if (!reap(pid_, 3s)) {
            kill(pid_, SIGKILL);
            reap(pid_, 3s);
        }
    }
    if (in_fd_ >= 0) close(in_fd_);
    // The join waits for the child's stdout to close; out_fd_ is closed only after it, so
    // read_loop never reads a closed fd.
    if (reader_.joinable()) reader_.join();
    if (out_fd_ >= 0) close(out_fd_);
}

void HostProcess::read_loop() {
    std::string pending;
    char buffer[4096];
    for (;;) {
        // Reads of "ab\nc" then "d\n" give the lines "ab" and "cd"; a last line with no newline is
        // kept at end of file.
        auto n = read(out_fd_, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        pending.append(buffer, static_cast<std::size_t>(n));
        std::size_t newline;
        while ((newline = pending.find('\n')) != std::string::npos) {
            std::lock_guard lock(mutex_);
            lines_.push_back(pending.substr(0, newline));
            pending.erase(0, newline + 1);
            changed_.notify_all();
        }
    }
    std::lock_guard lock(mutex_);
    if (!pending.empty()) lines_.push_back(pending);
    eof_ = true;
    changed_.notify_all();
}

// next only moves forward, so each line is tested once across wake-ups; match runs with mutex_
// held and must not call lines().
std::optional<std::string> HostProcess::wait_line(const std::function<bool(const std::string&)>& match,
                                                  std::chrono::milliseconds limit, std::size_t from) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    std::unique_lock lock(mutex_);
    std::size_t next = from;
    for (;;) {
        for (; next < lines_.size(); ++next)
            if (match(lines_[next])) return lines_[next];
        if (eof_) return std::nullopt;
        // Lines that arrived just before the timeout still get one last scan.
        if (changed_.wait_until(lock, deadline) == std::cv_status::timeout) {
            for (; next < lines_.size(); ++next)
                if (match(lines_[next])) return lines_[next];
            return std::nullopt;
        }
    }
}

std::optional<std::string> HostProcess::wait_prefix(const std::string& prefix, std::chrono::milliseconds limit,
                                                    std::size_t from) {
    return wait_line([&](const std::string& line) { return line.starts_with(prefix); }, limit, from);
}

std::vector<std::string> HostProcess::lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
}

void HostProcess::send(const std::string& line) {
    std::string text = line + "\n";
    if (in_fd_ >= 0) (void)!write(in_fd_, text.data(), text.size());
}

std::optional<int> HostProcess::wait_exit(std::chrono::milliseconds limit) {
    if (status_) return status_;
    if (pid_ <= 0) return -1;
    status_ = reap(pid_, limit);
    return status_;
}

bool HostProcess::pause(std::chrono::milliseconds limit) {
    if (pid_ <= 0 || status_ || kill(pid_, SIGSTOP) != 0) return false;
    // kill() only queues the signal: a thread of the process that is running elsewhere (or
    // waits for a core on a busy machine) goes on until it takes it. The stop is reported only
    // once the whole process has stopped; WNOWAIT leaves the report (and any exit) for reap.
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        siginfo_t info{};
        // With WNOHANG and nothing to report, si_pid stays 0 from the zeroed info; an exit
        // reported instead of a stop gives false.
        if (waitid(P_PID, static_cast<id_t>(pid_), &info, WSTOPPED | WEXITED | WNOHANG | WNOWAIT) != 0) return false;
        if (info.si_pid == pid_) return info.si_code == CLD_STOPPED;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(1ms);
    }
}

void HostProcess::resume() {
    if (pid_ > 0 && !status_) kill(pid_, SIGCONT);
}

std::optional<std::string> run_command(const std::vector<std::string>& argv, std::chrono::milliseconds limit) {
    HostProcess process(argv, {});
    auto status = process.wait_exit(limit);
    if (!status || *status != 0) return std::nullopt;
    // This never matches, so the call returns once the reader reaches end of output, or after 2 s.
    process.wait_line([](const std::string&) { return false; }, 2s);  // until its output ends
    std::string out;
    // Lines are joined with \n and no trailing newline: output "a\nb\n" gives "a\nb".
    for (const auto& line : process.lines()) out += (out.empty() ? "" : "\n") + line;
    return out;
}

} // namespace e2e
