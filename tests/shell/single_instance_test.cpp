#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <cstring>

#include <linux/sockios.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <platform/single_instance.hpp>

#include "e2e/host_process.hpp"
#include "support/accept_faults.hpp"
#include "support/shell_fixture.hpp"

namespace {

using namespace std::chrono_literals;

struct Process {
    FILE* out = nullptr;
    std::string read_line() {
        char buffer[4096];
        if (!out || !std::fgets(buffer, sizeof buffer, out)) return "";
        std::string line(buffer);
        if (!line.empty() && line.back() == '\n') line.pop_back();
        return line;
    }
    int finish() {
        int status = pclose(out);
        out = nullptr;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
};

// `folders`: the candidate private folders, comma-separated.
Process start(const std::string& folders, const std::string& timing, const std::string& args) {
    std::string command = "cd / && timeout 20 " + std::string(PROBE) + " '" + folders + "' " + timing + " " + args;
    return Process{popen(command.c_str(), "r")};
}

// The probe as a child whose lines (its error line included) the test reads; it is ended
// when the object goes.
std::unique_ptr<e2e::HostProcess> probe(const std::filesystem::path& folder, const std::string& timing,
                                        const std::vector<std::string>& args) {
    std::vector<std::string> argv = {"/bin/sh", "-c", "exec \"$0\" \"$@\" 2>&1", PROBE, folder.string(), timing};
    argv.insert(argv.end(), args.begin(), args.end());
    return std::make_unique<e2e::HostProcess>(argv, std::map<std::string, std::string>{});
}

sockaddr_un address_of(const std::filesystem::path& socket_path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, socket_path.c_str(), sizeof address.sun_path - 1);
    return address;
}

// A connection that does not wait for the instance to take it: -1 when it cannot at once.
int connect_now(const std::filesystem::path& socket_path) {
    auto address = address_of(socket_path);
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) return fd;
    ::close(fd);
    return -1;
}

// A connection that waits for room in the instance's queue (at most 10 s); -1 when none came.
int connect_queued(const std::filesystem::path& socket_path) {
    auto address = address_of(socket_path);
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    timeval limit{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) return fd;
    ::close(fd);
    return -1;
}

// A primary in a runtime folder of its own, which lingers until the object goes.
struct RunningPrimary {
    std::filesystem::path runtime = nalvo::testing::make_temp_dir("nalvo-si-");
    std::filesystem::path folder = runtime / "app";
    std::filesystem::path socket_path = folder / "instance.sock";
    std::unique_ptr<e2e::HostProcess> process = probe(folder, "60000", {"prog"});
    bool started() { return process->wait_prefix("primary", 10s).has_value(); }
    ~RunningPrimary() {
        process.reset();
        std::filesystem::remove_all(runtime);
    }
};

// True once the other side has closed the connection.
bool closed_by_peer(int fd, std::chrono::milliseconds wait) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(wait.count())) <= 0) return false;
    char byte;
    return ::recv(fd, &byte, 1, MSG_DONTWAIT) <= 0;
}

// Another user, as root can be: credentials of the calling (forked, single-threaded) process only.
bool become_another_user() {
    return ::syscall(SYS_setresgid, 12345, 12345, 12345) == 0 && ::syscall(SYS_setresuid, 12345, 12345, 12345) == 0;
}

int wait_child(pid_t child) {
    int status = 0;
    if (::waitpid(child, &status, 0) != child) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

struct stat status_of(const std::filesystem::path& path) {
    struct stat info {};
    EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
    return info;
}

// A primary inside the test process, so that the test can take its descriptors and reach its
// accept call; it reports its launches by their arguments, joined with "|".
struct InProcessPrimary {
    std::filesystem::path runtime = nalvo::testing::make_temp_dir("nalvo-si-");
    std::filesystem::path socket_path;
    std::unique_ptr<platform::SingleInstance> instance;
    std::mutex mutex;
    std::condition_variable arrived;
    std::vector<std::string> launches;

    bool start() {
        auto acquired = platform::SingleInstance::acquire({runtime / "app"}, {{"prog"}, "/"}, [this](auto launch) {
            std::string joined;
            for (const auto& arg : launch.args) joined += (joined.empty() ? "" : "|") + arg;
            {
                std::lock_guard lock(mutex);
                launches.push_back(joined);
            }
            arrived.notify_all();
        });
        if (!acquired || acquired->role != platform::SingleInstance::Role::primary) return false;
        instance = std::move(acquired->primary);
        socket_path = instance->socket_path();
        return true;
    }
    bool launched(const std::string& args, std::chrono::milliseconds limit) {
        std::unique_lock lock(mutex);
        return arrived.wait_for(lock, limit, [&] { return std::ranges::count(launches, args) > 0; });
    }
    ~InProcessPrimary() {
        instance.reset();
        std::filesystem::remove_all(runtime);
    }
};

// A launcher's side: its message sent whole, then whether the instance answered "OK".
bool send_launch(int fd, const std::vector<std::string>& args) {
    auto message = platform::encode_launch_message({args, "/"});
    return ::send(fd, message.data(), message.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(message.size()) &&
           ::shutdown(fd, SHUT_WR) == 0;
}

bool answered_ok(int fd, std::chrono::milliseconds limit) {
    pollfd p{fd, POLLIN, 0};
    char answer[2];
    return ::poll(&p, 1, static_cast<int>(limit.count())) == 1 && ::recv(fd, answer, 2, MSG_WAITALL) == 2 &&
           std::string_view(answer, 2) == "OK";
}

// The processor time a process has used so far (user and system).
std::chrono::milliseconds cpu_time_of(int pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // After the name in parentheses: state, then fields 4 to 13, then utime and stime.
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::string skipped;
    for (int i = 3; i < 14; ++i) fields >> skipped;
    long long user = 0, system = 0;
    fields >> user >> system;
    return std::chrono::milliseconds((user + system) * 1000 / ::sysconf(_SC_CLK_TCK));
}

// Another program of this user that connects to the instance and sends nothing: `threads` at a
// time, each waiting for the instance to take its connection, `total` in all, all held open.
class IdleCrowd {
public:
    IdleCrowd(const std::filesystem::path& socket_path, int total, int threads) {
        for (int i = 0; i < threads; ++i)
            workers_.emplace_back([this, address = address_of(socket_path), total] {
                while (!stopping_.load() && claimed_++ < total) {
                    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
                    timeval limit{6, 0};
                    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
                    bool connected = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
                    std::lock_guard lock(mutex_);
                    (connected ? held_ : failed_).push_back(fd);
                    changed_.notify_all();
                }
            });
    }
    // Connects no more; those still waiting end when the instance takes them or goes.
    ~IdleCrowd() {
        stopping_.store(true);
        for (auto& worker : workers_) worker.join();
        for (int fd : held_) ::close(fd);
        for (int fd : failed_) ::close(fd);
    }
    bool wait_held(std::size_t count, std::chrono::milliseconds limit) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, limit, [&] { return held_.size() >= count; });
    }

private:
    std::atomic<int> claimed_{0};
    std::atomic<bool> stopping_{false};
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<int> held_, failed_;
    std::vector<std::thread> workers_;
};

// How long the listener rests after an accept that found no descriptor or memory.
constexpr auto kListenerRest = 100ms;

// A shortage of descriptors or memory leaves a launcher's connection queued and the socket
// readable. The instance neither tries again at once (a loop that did would spin at full speed
// until the shortage ended) nor stops: it serves the launchers it holds, tries the socket again
// only after a rest, and takes the queued launch once the shortage is over.
TEST(SingleInstance, AnAcceptShortOfResourcesRestsAndTakesTheLaunchOnceTheyAreBack) {
    struct Case {
        const char* name;
        int injected;  // 0: every descriptor of the process taken for real
    } cases[] = {
        {"every descriptor taken", 0},
        {"the system's file table full", ENFILE},
        {"no socket buffers", ENOBUFS},
        {"no memory", ENOMEM},
    };
    nalvo::testing::accept_faults::ClearedAtExit cleared;
    for (const auto& c : cases) {
        InProcessPrimary primary;
        ASSERT_TRUE(primary.start()) << c.name;
        nalvo::testing::accept_faults::forget_calls();
        int held = connect_now(primary.socket_path);
        ASSERT_GE(held, 0) << c.name;
        ASSERT_TRUE(nalvo::testing::accept_faults::wait_for_drained(1, 5s))
            << c.name << ": the first launcher was not taken";
        auto address = address_of(primary.socket_path);
        int queued = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ASSERT_GE(queued, 0);

        std::optional<nalvo::testing::accept_faults::AllDescriptorsTaken> taken;
        if (c.injected) nalvo::testing::accept_faults::fail(c.injected);
        else ASSERT_TRUE(taken.emplace().full()) << c.name;
        const int shortage = c.injected ? c.injected : EMFILE;
        nalvo::testing::accept_faults::forget_calls();
        ASSERT_EQ(::connect(queued, reinterpret_cast<sockaddr*>(&address), sizeof address), 0) << c.name;
        ASSERT_TRUE(send_launch(queued, {"prog", "queued"})) << c.name;
        ASSERT_TRUE(nalvo::testing::accept_faults::wait_for(shortage, 1, 5s)) << c.name;

        // The launcher it holds is answered meanwhile (it stays open, so that no descriptor frees).
        ASSERT_TRUE(send_launch(held, {"prog", "held"})) << c.name;
        EXPECT_TRUE(answered_ok(held, 5s)) << c.name;
        // No try comes sooner than a rest after the one before.
        ASSERT_TRUE(nalvo::testing::accept_faults::wait_for(shortage, 3, 10s)) << c.name;
        auto calls = nalvo::testing::accept_faults::calls();
        auto shortest = std::chrono::steady_clock::duration::max();
        for (std::size_t i = 1; i < calls.size(); ++i) shortest = std::min(shortest, calls[i].at - calls[i - 1].at);
        EXPECT_GE(shortest, kListenerRest) << c.name << ": the shortest time between " << calls.size() << " tries";
        EXPECT_TRUE(std::ranges::all_of(calls, [&](const auto& call) { return call.error == shortage; })) << c.name;

        taken.reset();
        nalvo::testing::accept_faults::clear();
        EXPECT_TRUE(answered_ok(queued, 10s)) << c.name;
        for (int fd : {queued, held}) ::close(fd);
        EXPECT_TRUE(primary.launched("prog|queued", 5s)) << c.name;
        EXPECT_TRUE(primary.launched("prog|held", 5s)) << c.name;
    }
}

// An accept that fails for the connection in hand alone (aborted by its peer, refused by a
// rule, interrupted, or found nothing after all) does not stop the instance.
TEST(SingleInstance, AnAcceptThatFailsOneConnectionKeepsTheInstanceServing) {
    nalvo::testing::accept_faults::ClearedAtExit cleared;
    InProcessPrimary primary;
    ASSERT_TRUE(primary.start());
    for (int code : {ECONNABORTED, EPROTO, EPERM, EINTR, EAGAIN}) {
        nalvo::testing::accept_faults::forget_calls();
        nalvo::testing::accept_faults::fail(code, 1);
        std::string name = strerrorname_np(code);
        int fd = connect_now(primary.socket_path);
        ASSERT_GE(fd, 0) << name;
        ASSERT_TRUE(send_launch(fd, {"prog", name}));
        EXPECT_TRUE(answered_ok(fd, 10s)) << name;
        ::close(fd);
        EXPECT_TRUE(primary.launched("prog|" + name, 5s)) << name;
        auto calls = nalvo::testing::accept_faults::calls();
        ASSERT_FALSE(calls.empty()) << name;
        EXPECT_EQ(calls.front().error, code) << name;
    }
}

// The launcher's close says that it read the answer only when it read it whole: closed with
// the "OK" unread, the launch is not acted on, and the next one is.
TEST(SingleInstance, ALaunchIsActedOnOnlyOnceItsLauncherHasReadTheAnswer) {
    InProcessPrimary primary;
    ASSERT_TRUE(primary.start());
    int unread = connect_now(primary.socket_path);
    ASSERT_GE(unread, 0);
    ASSERT_TRUE(send_launch(unread, {"prog", "unread"}));
    pollfd arrived{unread, POLLIN, 0};
    ASSERT_EQ(::poll(&arrived, 1, 10'000), 1) << "no answer came";
    ::close(unread);
    int read = connect_now(primary.socket_path);
    ASSERT_GE(read, 0);
    ASSERT_TRUE(send_launch(read, {"prog", "read"}));
    EXPECT_TRUE(answered_ok(read, 10s));
    ::close(read);
    ASSERT_TRUE(primary.launched("prog|read", 10s));
    std::lock_guard lock(primary.mutex);
    EXPECT_EQ(primary.launches, std::vector<std::string>{"prog|read"});
}

// A launch larger than the socket holds at once is sent as the instance reads it, and arrives whole.
TEST(SingleInstance, ALargeLaunchIsHandedOverWhole) {
    InProcessPrimary primary;
    ASSERT_TRUE(primary.start());
    std::vector<std::string> args{"prog"};
    for (char c : std::string("abcde")) args.push_back(std::string(100 * 1024, c));
    auto forwarded = platform::SingleInstance::acquire({primary.runtime / "app"}, {args, "/"}, {});
    ASSERT_TRUE(forwarded) << forwarded.error();
    EXPECT_EQ(forwarded->role, platform::SingleInstance::Role::forwarded);
    std::string joined;
    for (const auto& arg : args) joined += (joined.empty() ? "" : "|") + arg;
    EXPECT_TRUE(primary.launched(joined, 10s));
}

TEST(SingleInstance, SecondProcessHandsOverItsArgumentsAndExitsZero) {
    auto runtime = nalvo::testing::make_temp_dir("nalvo-si-");
    auto folder = (runtime / "app").string();
    auto primary = start(folder, "15000/1", "prog --minimized");
    ASSERT_EQ(primary.read_line(), "primary");
    auto second = start(folder, "0", "prog --native-inbox 'two words'");
    EXPECT_EQ(second.read_line(), "forwarded");
    EXPECT_EQ(second.finish(), 0);
    EXPECT_EQ(primary.read_line(), "got|prog|--native-inbox|two words|cwd=/");
    EXPECT_EQ(primary.finish(), 0);
    std::filesystem::remove_all(runtime);
}

TEST(SingleInstance, ProcessesStartedTogetherEndWithOnePrimary) {
    auto runtime = nalvo::testing::make_temp_dir("nalvo-si-");
    for (int round = 0; round < 3; ++round) {
        auto at = std::chrono::duration_cast<std::chrono::milliseconds>(
                      (std::chrono::system_clock::now() + std::chrono::milliseconds(1500)).time_since_epoch())
                      .count();
        std::vector<Process> processes;
        for (int i = 0; i < 4; ++i)
            processes.push_back(
                start((runtime / "app").string(), "15000/3@" + std::to_string(at), "prog " + std::to_string(i)));
        int primaries = 0, forwarded = 0;
        for (auto& p : processes) {
            auto first = p.read_line();
            if (first == "primary") ++primaries;
            else if (first == "forwarded") ++forwarded;
        }
        for (auto& p : processes) {
            while (!p.read_line().empty()) {
            }
            EXPECT_EQ(p.finish(), 0);
        }
        EXPECT_EQ(primaries, 1) << "round " << round;
        EXPECT_EQ(forwarded, 3) << "round " << round;
    }
    std::filesystem::remove_all(runtime);
}

TEST(SingleInstance, StaleSocketOfACrashedInstanceIsTakenOver) {
    auto runtime = nalvo::testing::make_temp_dir("nalvo-si-");
    auto folder = std::filesystem::path(runtime) / "app";
    ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
    std::ofstream(folder / "instance.sock") << "stale";
    auto primary = start(folder, "100", "prog");
    EXPECT_EQ(primary.read_line(), "primary");
    EXPECT_EQ(primary.finish(), 0);
    std::filesystem::remove_all(runtime);
}

// XDG_RUNTIME_DIR may point at a folder others share: the shell makes a folder of its own
// there and leaves the shared one as it found it.
TEST(SingleInstance, ASharedRuntimeFolderKeepsItsModeAndGetsAPrivateFolderOfOurs) {
    auto runtime = std::filesystem::path(nalvo::testing::make_temp_dir("nalvo-si-"));
    ASSERT_EQ(::chmod(runtime.c_str(), 01777), 0);
    auto primary = start(runtime / "app", "100", "prog");
    EXPECT_EQ(primary.read_line(), "primary");
    EXPECT_EQ(primary.finish(), 0);
    EXPECT_EQ(status_of(runtime).st_mode & 07777, 01777u);
    auto own = status_of(runtime / "app");
    EXPECT_TRUE(S_ISDIR(own.st_mode));
    EXPECT_EQ(own.st_mode & 07777, 0700u);
    EXPECT_EQ(own.st_uid, ::getuid());
    EXPECT_TRUE(std::filesystem::exists(runtime / "app" / "instance.lock"));
    std::filesystem::remove_all(runtime);
}

// What another user may have put where the folder goes: a link to elsewhere, an open
// folder, or (as root can arrange) a folder of theirs with their own socket in it. None is
// followed or changed, none blocks the start, and later launches find the same primary.
TEST(SingleInstance, AFolderSomebodyElseMadeFirstIsPassedOver) {
    auto runtime = std::filesystem::path(nalvo::testing::make_temp_dir("nalvo-si-"));
    auto elsewhere = runtime / "elsewhere";
    ASSERT_EQ(::mkdir(elsewhere.c_str(), 0700), 0);
    std::filesystem::create_directory_symlink(elsewhere, runtime / "app");
    ASSERT_EQ(::mkdir((runtime / "app.1").c_str(), 0755), 0);
    ASSERT_EQ(::chmod((runtime / "app.1").c_str(), 0755), 0);
    bool root = ::geteuid() == 0;
    if (root) {
        ASSERT_EQ(::mkdir((runtime / "app.2").c_str(), 0700), 0);
        std::ofstream(runtime / "app.2" / "instance.sock") << "theirs";
        ASSERT_EQ(::chown((runtime / "app.2" / "instance.sock").c_str(), 12345, 12345), 0);
        ASSERT_EQ(::chown((runtime / "app.2").c_str(), 12345, 12345), 0);
    }
    auto used = runtime / (root ? "app.3" : "app.2");

    auto primary = start((runtime / "app").string(), "15000/1", "prog");
    ASSERT_EQ(primary.read_line(), "primary");
    EXPECT_TRUE(std::filesystem::is_socket(used / "instance.sock"));
    auto second = start((runtime / "app").string(), "0", "prog again");
    EXPECT_EQ(second.read_line(), "forwarded");
    EXPECT_EQ(second.finish(), 0);
    EXPECT_EQ(primary.read_line(), "got|prog|again|cwd=/");
    primary.finish();

    EXPECT_TRUE(std::filesystem::is_empty(elsewhere));
    EXPECT_EQ(status_of(runtime / "app.1").st_mode & 07777, 0755u);
    EXPECT_TRUE(std::filesystem::is_empty(runtime / "app.1"));
    if (root) {
        auto theirs = status_of(runtime / "app.2");
        EXPECT_EQ(theirs.st_uid, 12345u);
        EXPECT_EQ(theirs.st_mode & 07777, 0700u);
        EXPECT_TRUE(std::filesystem::is_regular_file(runtime / "app.2" / "instance.sock"));
    }
    std::filesystem::remove_all(runtime);
}

// The candidates are tried in order: an unusable runtime folder falls back to the next one.
TEST(SingleInstance, WithoutAUsableRuntimeFolderTheFallbackServes) {
    auto runtime = std::filesystem::path(nalvo::testing::make_temp_dir("nalvo-si-"));
    auto missing = runtime / "no-such-runtime" / "app";
    auto fallback = runtime / "cache-runtime";
    auto primary = start(missing.string() + "," + fallback.string(), "100", "prog");
    EXPECT_EQ(primary.read_line(), "primary");
    EXPECT_EQ(primary.finish(), 0);
    EXPECT_EQ(status_of(fallback).st_mode & 07777, 0700u);
    EXPECT_FALSE(std::filesystem::exists(runtime / "no-such-runtime"));
    std::filesystem::remove_all(runtime);
}

// A launch the running instance could not take in time, because it answered too late or never
// took the connection, ends as a failure and stays one: the instance, once it runs again, does
// not act on it, and takes the launches after it.
TEST(SingleInstance, ALaunchTheInstanceDidNotTakeFailsAndIsNeverActedOnLater) {
    struct Case {
        const char* name;
        bool queue_full;
    };
    for (const auto& c : {Case{"no answer", false}, Case{"no room for the connection", true}}) {
        RunningPrimary primary;
        ASSERT_TRUE(primary.started()) << c.name;
        // Until the stop has taken effect its serving thread may still accept and answer.
        ASSERT_TRUE(primary.process->pause(10s)) << c.name;
        std::vector<int> queued;
        for (int fd; c.queue_full && queued.size() < 64 && (fd = connect_now(primary.socket_path)) >= 0;)
            queued.push_back(fd);
        EXPECT_LT(queued.size(), 64u) << c.name;

        auto lost = probe(primary.folder, "0", {"prog", "lost"});
        EXPECT_EQ(lost->wait_exit(20s), std::optional<int>(3)) << c.name;
        EXPECT_TRUE(lost->wait_prefix("error: the running instance did not take the launch", 1s)) << c.name;
        for (int fd : queued) ::close(fd);
        primary.process->resume();

        auto kept = probe(primary.folder, "0", {"prog", "kept"});
        EXPECT_TRUE(kept->wait_prefix("forwarded", 20s)) << c.name;
        EXPECT_EQ(kept->wait_exit(20s), std::optional<int>(0)) << c.name;
        // Launches are acted on in the order the instance takes them: a lost one would come first.
        EXPECT_TRUE(primary.process->wait_prefix("got|prog|kept|", 20s)) << c.name;
        for (const auto& line : primary.process->lines()) EXPECT_FALSE(line.starts_with("got|prog|lost")) << c.name;
    }
}

// A connection that never completes its message is closed by the running instance after a
// while, also when it keeps it busy with a byte whenever the last one was read.
TEST(SingleInstance, APeerThatNeverFinishesItsMessageIsCutOff) {
    struct Case {
        const char* name;
        bool trickle;
    };
    for (const auto& c : {Case{"silent", false}, Case{"a byte at a time", true}}) {
        RunningPrimary primary;
        ASSERT_TRUE(primary.started()) << c.name;
        int fd = connect_now(primary.socket_path);
        ASSERT_GE(fd, 0) << c.name;
        bool closed = false;
        for (auto limit = std::chrono::steady_clock::now() + 30s;
             !closed && std::chrono::steady_clock::now() < limit;) {
            int unread = 1;
            if (c.trickle && ::ioctl(fd, SIOCOUTQ, &unread) == 0 && unread == 0)
                (void)!::send(fd, "N", 1, MSG_NOSIGNAL);
            closed = closed_by_peer(fd, 10ms);
        }
        EXPECT_TRUE(closed) << c.name << ": the instance still holds the connection";
        ::close(fd);
    }
}

// Another program of this user holds hundreds of connections open and silent, more waiting to
// be taken than the instance serves at once. A launch that sends its message at once is taken in
// place of one of them, long before their time is up.
TEST(SingleInstance, AGenuineLaunchGetsPastACrowdOfIdleConnections) {
    RunningPrimary primary;
    ASSERT_TRUE(primary.started());
    IdleCrowd crowd(primary.socket_path, 500, 100);
    ASSERT_TRUE(crowd.wait_held(64 + 16, 10s)) << "the crowd did not fill the instance and its queue";
    auto launch = probe(primary.folder, "0", {"prog", "genuine"});
    EXPECT_TRUE(launch->wait_prefix("forwarded", 20s));
    EXPECT_EQ(launch->wait_exit(20s), std::optional<int>(0));
    EXPECT_TRUE(primary.process->wait_prefix("got|prog|genuine|", 20s));
    primary.process.reset();  // the crowd's connects still waiting fail with it
}

// Every connection the instance serves has sent its launch and waits for its close, and another
// one waits to be taken: none of them can be dropped, so the instance sleeps until one ends
// rather than polling a listener it cannot take from.
TEST(SingleInstance, AFullInstanceThatCanDropNobodyWaitsWithoutSpinning) {
    RunningPrimary primary;
    ASSERT_TRUE(primary.started());
    std::vector<int> held;
    for (int i = 0; i < 64; ++i) {
        int fd = connect_now(primary.socket_path);
        ASSERT_GE(fd, 0) << i;
        held.push_back(fd);
        ASSERT_TRUE(send_launch(fd, {"prog", std::to_string(i)}));
        pollfd answer{fd, POLLIN, 0};
        ASSERT_EQ(::poll(&answer, 1, 10'000), 1) << i << ": not answered";
    }
    int waiting = connect_now(primary.socket_path);
    EXPECT_GE(waiting, 0);
    auto before = cpu_time_of(primary.process->pid());
    std::this_thread::sleep_for(1s);
    EXPECT_LT(cpu_time_of(primary.process->pid()) - before, 200ms);
    ::close(waiting);
    for (int fd : held) ::close(fd);
}

// Launches the instance has answered, held open by launchers that have yet to close: each is
// acted on once its launcher does.
struct AnsweredLaunches {
    std::vector<int> fds;
    bool open(const std::filesystem::path& socket_path, int count) {
        for (int i = 0; i < count; ++i) {
            int fd = connect_queued(socket_path);
            if (fd < 0) return false;
            fds.push_back(fd);
            if (!send_launch(fd, {"prog", std::to_string(i)}) || !answered_ok(fd, 10s)) return false;
        }
        return true;
    }
    void close_all() {
        for (int fd : fds) ::close(fd);
        fds.clear();
    }
    ~AnsweredLaunches() { close_all(); }
};

bool still_open(int fd) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, 0) == 0;
}

// Every place but one is held by a launch that has its answer and waits for its launcher's close,
// the last by a silent connection. A newcomer takes the silent one's place once that one has had
// its time for its first bytes, never an answered launch's, though by the pace those were taken
// longer ago: a launcher told OK is acted on.
TEST(SingleInstance, ANewcomerNeverTakesThePlaceOfAnAnsweredLaunch) {
    InProcessPrimary primary;
    ASSERT_TRUE(primary.start());
    AnsweredLaunches answered;
    ASSERT_TRUE(answered.open(primary.socket_path, 63));
    std::this_thread::sleep_for(5ms);  // taken well after each of them
    int silent = connect_queued(primary.socket_path);
    ASSERT_GE(silent, 0);
    int newcomer = connect_queued(primary.socket_path);
    ASSERT_GE(newcomer, 0);
    ASSERT_TRUE(send_launch(newcomer, {"prog", "newcomer"}));
    EXPECT_TRUE(answered_ok(newcomer, 10s));
    EXPECT_TRUE(closed_by_peer(silent, 10s)) << "the silent connection is still held";
    ::close(newcomer);
    ::close(silent);
    answered.close_all();
    EXPECT_TRUE(primary.launched("prog|newcomer", 10s));
    for (int i = 0; i < 63; ++i) EXPECT_TRUE(primary.launched("prog|" + std::to_string(i), 10s)) << i;
}

// A launcher taken from the queue before its first bytes arrived keeps its place for a while, also
// while others wait to be taken: the instance is full of launches that have their answer, and
// idle connections queue behind the launcher.
TEST(SingleInstance, ALauncherThatSendsShortlyAfterItWasTakenIsForwarded) {
    nalvo::testing::accept_faults::ClearedAtExit cleared;
    InProcessPrimary primary;
    ASSERT_TRUE(primary.start());
    AnsweredLaunches answered;
    ASSERT_TRUE(answered.open(primary.socket_path, 63));
    nalvo::testing::accept_faults::forget_calls();
    int late = connect_queued(primary.socket_path);
    ASSERT_GE(late, 0);
    ASSERT_TRUE(nalvo::testing::accept_faults::wait_for(0, 1, 10s)) << "the launcher was not taken";
    std::vector<int> idle;
    for (int i = 0; i < 8; ++i) idle.push_back(connect_now(primary.socket_path));
    std::this_thread::sleep_for(50ms);
    EXPECT_TRUE(send_launch(late, {"prog", "late"}));
    EXPECT_TRUE(answered_ok(late, 10s));
    ::close(late);
    EXPECT_TRUE(primary.launched("prog|late", 10s));
    for (int fd : idle) ::close(fd);
}

// When every place is held and several have fallen behind the pace, the one furthest behind goes:
// the silent connection taken first, not one of those that sent half a launch after it.
TEST(SingleInstance, ANewcomerTakesThePlaceOfTheConnectionFurthestBehind) {
    InProcessPrimary primary;
    ASSERT_TRUE(primary.start());
    int silent = connect_queued(primary.socket_path);
    ASSERT_GE(silent, 0);
    auto message = platform::encode_launch_message({{"prog", "half"}, "/"});
    std::vector<int> halves;
    for (int i = 0; i < 63; ++i) {
        int fd = connect_queued(primary.socket_path);
        ASSERT_GE(fd, 0) << i;
        halves.push_back(fd);
        ASSERT_EQ(::send(fd, message.data(), message.size() / 2, MSG_NOSIGNAL),
                  static_cast<ssize_t>(message.size() / 2));
    }
    // Long enough for every one of them to have fallen behind, well short of their deadline.
    std::this_thread::sleep_for(1s);
    int newcomer = connect_queued(primary.socket_path);
    ASSERT_GE(newcomer, 0);
    ASSERT_TRUE(send_launch(newcomer, {"prog", "newcomer"}));
    EXPECT_TRUE(answered_ok(newcomer, 10s));
    EXPECT_TRUE(closed_by_peer(silent, 10s)) << "the silent connection is still held";
    for (std::size_t i = 0; i < halves.size(); ++i) EXPECT_TRUE(still_open(halves[i])) << i;
    ::close(newcomer);
    ::close(silent);
    for (int fd : halves) ::close(fd);
    EXPECT_TRUE(primary.launched("prog|newcomer", 10s));
}

// Nobody else's instance is handed a launch, and nobody else's launch is taken. As root, a
// peer can be of another user: a listener that switches users between binding the socket and
// listening, and a client that switches before it connects.
TEST(SingleInstance, APeerOfAnotherUserIsNotTrusted) {
    if (::geteuid() != 0) GTEST_SKIP() << "only root can stand in for another user";

    // Their instance, where ours would be; it reports how many bytes it was sent.
    {
        auto runtime = std::filesystem::path(nalvo::testing::make_temp_dir("nalvo-si-"));
        auto folder = runtime / "app";
        ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
        auto address = address_of(folder / "instance.sock");
        int report[2];
        ASSERT_EQ(::pipe(report), 0);
        pid_t child = ::fork();
        if (child == 0) {
            int listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
            if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
                !become_another_user() || ::listen(listener, 4) != 0)
                ::_exit(1);
            (void)!::write(report[1], "L", 1);
            pollfd p{listener, POLLIN, 0};
            if (::poll(&p, 1, 20000) != 1) ::_exit(1);
            int peer = ::accept(listener, nullptr, nullptr);
            char buffer[4096];
            unsigned char received = 0;
            for (ssize_t n; (p = {peer, POLLIN, 0}, ::poll(&p, 1, 20000) == 1) &&
                            (n = ::recv(peer, buffer, sizeof buffer, 0)) > 0;)
                received = static_cast<unsigned char>(std::min<ssize_t>(received + n, 255));
            (void)!::send(peer, "OK", 2, MSG_NOSIGNAL);
            (void)!::write(report[1], &received, 1);
            ::_exit(0);
        }
        ::close(report[1]);
        char ready = 0;
        ASSERT_EQ(::read(report[0], &ready, 1), 1) << "their instance did not start";
        auto launch = probe(folder, "0", {"prog", "to-them"});
        EXPECT_EQ(launch->wait_exit(20s), std::optional<int>(3));
        EXPECT_TRUE(launch->wait_prefix("error: the running instance belongs to another user", 1s));
        unsigned char received = 255;
        EXPECT_EQ(::read(report[0], &received, 1), 1);
        EXPECT_EQ(static_cast<int>(received), 0) << "bytes their instance was sent";
        ::close(report[0]);
        EXPECT_EQ(wait_child(child), 0);
        std::filesystem::remove_all(runtime);
    }

    // Their launch, to our instance: refused before a word, and ours still taken after it.
    {
        RunningPrimary primary;
        ASSERT_TRUE(primary.started());
        for (const auto& path : {primary.runtime, primary.folder}) ASSERT_EQ(::chmod(path.c_str(), 0711), 0);
        ASSERT_EQ(::chmod(primary.socket_path.c_str(), 0777), 0);
        auto address = address_of(primary.socket_path);
        const auto message = platform::encode_launch_message({{"prog", "from-them"}, "/"});
        pid_t child = ::fork();
        if (child == 0) {
            int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
            if (!become_another_user() || ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
                ::_exit(2);
            (void)!::send(fd, message.data(), message.size(), MSG_NOSIGNAL);
            ::shutdown(fd, SHUT_WR);
            pollfd p{fd, POLLIN, 0};
            char answer[2];
            bool answered = ::poll(&p, 1, 20000) == 1 && ::recv(fd, answer, sizeof answer, 0) > 0;
            ::_exit(answered ? 1 : 0);
        }
        EXPECT_EQ(wait_child(child), 0) << "1: our instance answered them; 2: they could not connect";
        ASSERT_EQ(::chmod(primary.folder.c_str(), 0700), 0);  // else later launches pass the folder over
        auto launch = probe(primary.folder, "0", {"prog", "ours"});
        EXPECT_TRUE(launch->wait_prefix("forwarded", 20s));
        EXPECT_TRUE(primary.process->wait_prefix("got|prog|ours|", 20s));
        for (const auto& line : primary.process->lines()) EXPECT_FALSE(line.starts_with("got|prog|from-them"));
    }
}

} // namespace
