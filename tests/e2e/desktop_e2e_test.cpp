// The real desktop under Xvfb (the test command starts Xvfb and a session bus around this
// binary): the test host on the linux backend, driven through its stdout and stdin.
#include <algorithm>
#include <atomic>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include <cctype>
#include <csignal>
#include <cstring>
#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "host_process.hpp"

namespace e2e {
namespace {

const std::filesystem::path kHost = E2E_HOST_PATH;
const std::filesystem::path kFakeNotifications = E2E_FAKE_NOTIFICATIONS_PATH;
const std::filesystem::path kPages = E2E_PAGES_DIR;
const std::filesystem::path kSource = E2E_SOURCE_DIR;
const std::filesystem::path kArtifacts = E2E_ARTIFACTS_DIR;
constexpr const char* kToken = "0123456789abcdef0123456789abcdef";

std::atomic<int> next_id{0};

// A private home for one test: its own XDG folders and application identifier.
struct Home {
    std::filesystem::path root;
    std::string id;
    Home() {
        root = std::filesystem::temp_directory_path() /
               ("nalvo-e2e-" + std::to_string(getpid()) + "-" + std::to_string(next_id.fetch_add(1)));
        std::filesystem::remove_all(root);
        for (const char* sub : {"run", "config", "data", "cache", "home"})
            std::filesystem::create_directories(root / sub);
        std::filesystem::permissions(root / "run", std::filesystem::perms::owner_all);
        id = "org.nalvo.e2e.t" + std::to_string(getpid()) + "x" + std::to_string(next_id.load());
    }
    ~Home() {
        std::error_code ignored;
        std::filesystem::remove_all(root, ignored);
    }
    std::map<std::string, std::string> env() const {
        return {{"XDG_RUNTIME_DIR", (root / "run").string()}, {"XDG_CONFIG_HOME", (root / "config").string()},
                {"XDG_DATA_HOME", (root / "data").string()},  {"XDG_CACHE_HOME", (root / "cache").string()},
                {"HOME", (root / "home").string()},           {"WEBKIT_DISABLE_COMPOSITING_MODE", "1"}};
    }
};

std::unique_ptr<HostProcess> start_host(const Home& home, std::vector<std::string> extra) {
    std::vector<std::string> argv = {kHost.string(),  "--id",     home.id,         "--pages",
                                     kPages.string(), "--source", kSource.string()};
    argv.insert(argv.end(), extra.begin(), extra.end());
    return std::make_unique<HostProcess>(argv, home.env());
}

nlohmann::json report_of(const std::string& line) {
    return nlohmann::json::parse(line.substr(std::string("REPORT ").size()));
}

// The next report of a case (optionally from one window), among the lines from `from` on.
std::optional<nlohmann::json> wait_report(HostProcess& host, const std::string& name, std::chrono::milliseconds limit,
                                          const std::string& window = "", std::size_t from = 0) {
    auto line = host.wait_line(
        [&](const std::string& text) {
            if (!text.starts_with("REPORT ")) return false;
            auto report = report_of(text);
            return report.value("case", "") == name && (window.empty() || report.value("window", "") == window);
        },
        limit, from);
    if (!line) return std::nullopt;
    return report_of(*line);
}

// The pixel colour of a screenshot as ImageMagick names it, e.g. "srgb(30,123,79)".
std::string pixel(const std::filesystem::path& png, int x, int y) {
    auto out = run_command({"/usr/bin/convert", png.string(), "-format",
                            "%[pixel:p{" + std::to_string(x) + "," + std::to_string(y) + "}]", "info:"});
    return out.value_or("(convert failed)");
}

std::filesystem::path screenshot(const std::string& name) {
    std::filesystem::create_directories(kArtifacts);
    auto path = kArtifacts / name;
    std::filesystem::remove(path);
    run_command({"/usr/bin/import", "-window", "root", path.string()}, 20s);
    return path;
}

// Takes screenshots until the pixel has the colour (a page paints when the engine gets round to
// it); answers the last colour seen, and leaves the last screenshot at `shot`.
std::string wait_for_pixel(const std::string& name, int x, int y, const std::string& colour,
                           std::filesystem::path& shot) {
    std::string seen;
    for (auto deadline = std::chrono::steady_clock::now() + 30s;
         seen != colour && std::chrono::steady_clock::now() < deadline;) {
        shot = screenshot(name);
        seen = pixel(shot, x, y);
        if (seen != colour) std::this_thread::sleep_for(200ms);
    }
    return seen;
}

std::string focused_window_name() {
    return run_command({"/usr/bin/xdotool", "getwindowfocus", "getwindowname"}).value_or("(none)");
}

// Asks the host for a window's state until it is the expected one (focus takes an X round trip).
bool wait_state(HostProcess& host, const std::string& label, const std::string& expected,
                std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    do {
        auto from = host.lines().size();
        host.send("STATE " + label);
        if (host.wait_prefix("STATE " + label, 5s, from).value_or("") == "STATE " + label + " " + expected) return true;
        std::this_thread::sleep_for(50ms);
    } while (std::chrono::steady_clock::now() < deadline);
    return false;
}

// An http server of the test's own on 127.0.0.1, serving from a thread of its own until it goes.
struct LocalSite {
    httplib::Server server;
    std::thread thread;
    // Binds and serves; the port, or 0 when it could not bind.
    int start() {
        int port = server.bind_to_any_port("127.0.0.1");
        if (port > 0) thread = std::thread([this] { server.listen_after_bind(); });
        return port;
    }
    ~LocalSite() {
        server.stop();
        if (thread.joinable()) thread.join();
    }
};

TEST(DesktopE2E, MainWindowShowsTheEmbeddedPage) {
    Home home;
    auto host = start_host(home, {"--window", "main:/index.html:visible"});
    auto painted = wait_report(*host, "painted", 30s);
    ASSERT_TRUE(painted) << "the page never reported that it was painted";
    EXPECT_EQ((*painted)["detail"], "nalvo://localhost/index.html object");
    ASSERT_TRUE(host->wait_prefix("PAGE_LOAD main finished nalvo://localhost/index.html", 5s));
    // The window sits at the origin of the bare X server; the page's background fills it.
    std::filesystem::path shot;
    EXPECT_EQ(wait_for_pixel("main-window.png", 320, 400, "srgb(30,123,79)", shot), "srgb(30,123,79)")
        << "see " << shot;
    // The pages' storage lives in the app's own data folder.
    EXPECT_TRUE(std::filesystem::is_directory(home.root / "data" / home.id / "webview"));
}

TEST(DesktopE2E, PageScriptsPassTheirCasesInTheRealEngine) {
    Home home;
    auto host =
        start_host(home, {"--window", std::string("main:/cases.html?token=") + kToken + ":visible", "--token", kToken});
    auto done = wait_report(*host, "done", 180s);
    ASSERT_TRUE(done) << "the page cases did not finish";
    const std::vector<std::string> expected = {"page api global",
                                               "shell script globals",
                                               "json round trip",
                                               "raw body and headers",
                                               "bytes answer",
                                               "command error",
                                               "unknown command",
                                               "built-in command refused by the capability",
                                               "built-in command allowed",
                                               "shell event names are reserved",
                                               "event round trip",
                                               "reply channel keeps order",
                                               "a fetch replaced by the page never carries commands",
                                               "forged token refused",
                                               "only POST on the command path",
                                               "cross-origin frame refused",
                                               "same-origin frame gets no page API",
                                               "a frame cannot navigate to another origin",
                                               "asset types, ranges and methods",
                                               "files come whole, in ranges and by HEAD as they are made",
                                               "a file whose reads stall holds up neither other files nor commands",
                                               "clipboard text through the built-ins",
                                               "monitors, cursor and window geometry",
                                               "a payload nested 100,000 deep is refused and the next command answers",
                                               "an argument of 100,000 keys is answered",
                                               "a body over the limit is refused with 413",
                                               "links that open a window go to the opener"};
    std::map<std::string, nlohmann::json> reports;
    for (const auto& line : host->lines())
        if (line.starts_with("REPORT ")) {
            auto report = report_of(line);
            reports[report["case"]] = report;
        }
    for (const auto& name : expected) {
        SCOPED_TRACE(name);
        ASSERT_TRUE(reports.contains(name)) << "no report";
        EXPECT_TRUE(reports[name]["ok"].get<bool>()) << reports[name]["detail"];
        EXPECT_EQ(reports[name]["window"], "main");
    }
    EXPECT_EQ((*done)["detail"], std::to_string(expected.size()));
    // The window refused to leave the app's origin, so the page was still there to say so.
    auto stayed = wait_report(*host, "stayed", 10s);
    ASSERT_TRUE(stayed);
    EXPECT_TRUE((*stayed)["ok"].get<bool>()) << (*stayed)["detail"];
    for (const auto& line : host->lines()) EXPECT_FALSE(line.starts_with("FORBIDDEN_RAN")) << line;
}

TEST(DesktopE2E, AnEventReachesOnlyItsTargetWindow) {
    Home home;
    auto host = start_host(home, {"--window", "main:/events.html:visible", "--window", "other:/events.html:visible"});
    ASSERT_TRUE(wait_report(*host, "listening", 30s, "main"));
    ASSERT_TRUE(wait_report(*host, "listening", 30s, "other"));
    for (int i = 0; i < 3; ++i) host->send("EMIT_TO other e2e:ping {\"n\":" + std::to_string(i) + "}");
    host->send("EMIT e2e:flush null");
    auto main_flush = wait_report(*host, "flush", 10s, "main");
    auto other_flush = wait_report(*host, "flush", 10s, "other");
    ASSERT_TRUE(main_flush && other_flush);
    EXPECT_EQ((*main_flush)["detail"], "0");
    EXPECT_EQ((*other_flush)["detail"], "3");
}

TEST(DesktopE2E, CloseRequestsCanBePreventedOrDestroyTheWindow) {
    Home home;
    auto host = start_host(home, {"--window", "main:/events.html:visible", "--window", "other:/events.html:visible"});
    ASSERT_TRUE(wait_report(*host, "listening", 30s, "main"));
    ASSERT_TRUE(wait_report(*host, "listening", 30s, "other"));
    // The host prevents the main window's close and hides it instead.
    host->send("CLOSE main");
    EXPECT_TRUE(host->wait_prefix("WINDOW_EVENT main close_requested", 5s));
    EXPECT_TRUE(wait_state(*host, "main", "visible=0 focused=0", 5s));
    host->send("CLOSE other");
    EXPECT_TRUE(host->wait_prefix("WINDOW_EVENT other close_requested", 5s));
    EXPECT_TRUE(host->wait_prefix("WINDOW_EVENT other destroyed", 5s));
    auto from = host->lines().size();
    host->send("STATE other");
    EXPECT_EQ(host->wait_prefix("STATE other", 5s, from).value_or(""), "STATE other missing");
    // Events for a window that is gone go nowhere; the rest still arrive.
    host->send("EMIT_TO other e2e:ping {}");
    host->send("EMIT e2e:flush null");
    auto flush = wait_report(*host, "flush", 5s, "main");
    ASSERT_TRUE(flush);
    EXPECT_EQ((*flush)["detail"], "0");
}

// What a process holds: threads, open fds and anonymous resident memory. `channel_fds` counts the
// descriptors a web view's connection is made of (sockets, pipes, eventfds); open files are left out,
// because WebKit's memory-pressure monitor opens its /proc and /sys files once, at a moment of its own.
struct Holdings {
    int threads = 0;
    int fds = 0;
    int channel_fds = 0;
    long anon_kb = 0;
    std::map<std::string, int> fd_kinds;
};

Holdings holdings(int pid) {
    Holdings out;
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        std::istringstream in(line);
        std::string key;
        in >> key;
        if (key == "Threads:") in >> out.threads;
        if (key == "RssAnon:") in >> out.anon_kb;
    }
    for (const auto& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
        ++out.fds;
        std::error_code ec;
        auto target = std::filesystem::read_symlink(entry.path(), ec).string();
        // "socket:[1234]" counts as a socket; "anon_inode:[eventfd]" and paths stay whole.
        auto colon = target.find(":[");
        if (colon != std::string::npos && std::isdigit(static_cast<unsigned char>(target[colon + 2])))
            target.resize(colon);
        if (!target.starts_with("/")) ++out.channel_fds;
        ++out.fd_kinds[target];
    }
    return out;
}

std::string describe(const Holdings& h) {
    std::string kinds;
    for (const auto& [kind, count] : h.fd_kinds) kinds += " " + kind + "=" + std::to_string(count);
    return std::to_string(h.threads) + " threads, " + std::to_string(h.fds) + " fds (" + kinds.substr(1) + "), " +
           std::to_string(h.anon_kb) + " kB anonymous";
}

// Opens and destroys review-like windows, eight at a time; a stable level after warm-up means a destroyed
// window gave back its web view, the view's WebKit threads and its fds.
TEST(DesktopE2E, DestroyedWindowsReleaseTheirWebViews) {
    Home home;
    auto host = start_host(home, {"--window", "main:/events.html:visible"});
    ASSERT_TRUE(wait_report(*host, "listening", 30s, "main"));
    auto churn = [&](int count) {
        auto from = host->lines().size();
        host->send("CHURN " + std::to_string(count) + " /events.html");
        auto done = host->wait_line([](const std::string& line) { return line.starts_with("CHURN"); }, 300s, from);
        ASSERT_TRUE(done && done->starts_with("CHURNED")) << done.value_or("no answer");
    };
    // WebKit ends a page's threads a while after its view goes, later on a busy machine: the
    // level counts once it stops falling (a level taken early only makes the bound looser), and
    // the holdings after the churn are awaited within the bound.
    const auto sample = [&] {
        std::this_thread::sleep_for(500ms);
        return holdings(host->pid());
    };
    churn(16);
    auto before = sample();
    for (auto next = sample(); next.threads < before.threads || next.channel_fds < before.channel_fds; next = sample())
        before = next;
    // A leaked connection showed as one thread and one eventfd per fifty-odd windows.
    churn(200);
    const auto within = [&](const Holdings& h) {
        bool memory = true;
#if !defined(__SANITIZE_ADDRESS__)
        memory = h.anon_kb <= before.anon_kb + 1536;
#endif
        return h.threads <= before.threads + 1 && h.channel_fds <= before.channel_fds + 1 && memory;
    };
    auto after = sample();
    for (auto deadline = std::chrono::steady_clock::now() + 30s;
         !within(after) && std::chrono::steady_clock::now() < deadline;)
        after = sample();
    std::printf("[ window churn ] after warm-up: %s; after 200 more windows: %s\n", describe(before).c_str(),
                describe(after).c_str());
    // A leaking view showed as +3 to +7 of each over two hundred windows; a sound one gives back all of them.
    EXPECT_LE(after.threads, before.threads + 1) << describe(after);
    EXPECT_LE(after.channel_fds, before.channel_fds + 1) << describe(after);
#if !defined(__SANITIZE_ADDRESS__)
    // The address sanitizer keeps freed memory in quarantine, so only threads and fds count there. A view
    // whose key-binding text view stayed behind left about 23 kB each (4.6 MB here); a sound one leaves
    // 0.3 to 0.5 MB over the two hundred, whatever the engine's caches keep.
    EXPECT_LE(after.anon_kb, before.anon_kb + 1536) << describe(after);
#endif
}

TEST(DesktopE2E, ASecondLaunchBringsTheMainWindowForward) {
    Home home;
    std::vector<std::string> windows = {"--window", "main:/events.html:hidden", "--window",
                                        "other:/events.html:visible"};
    auto primary = start_host(home, windows);
    ASSERT_TRUE(wait_report(*primary, "listening", 30s, "other"));
    ASSERT_TRUE(wait_report(*primary, "listening", 30s, "main"));
    ASSERT_TRUE(wait_state(*primary, "main", "visible=0 focused=0", 1s));

    auto second = start_host(home, windows);
    EXPECT_EQ(second->wait_exit(15s), std::optional<int>(0)) << "the second launch did not hand over and end";
    ASSERT_TRUE(primary->wait_prefix("SECOND_INSTANCE", 10s));
    EXPECT_TRUE(wait_state(*primary, "main", "visible=1 focused=1", 5s));
    EXPECT_EQ(focused_window_name(), "E2E main");
    // The page hears about it through the focus relay of the shell script.
    auto relay = primary->wait_line(
        [](const std::string& line) {
            if (!line.starts_with("REPORT ")) return false;
            auto report = report_of(line);
            return report["case"] == "focus-relay" && report["window"] == "main" && report["detail"] == "true";
        },
        5s);
    EXPECT_TRUE(relay);
}

// Other programs of this user on the instance socket: a few that stop in the middle of a
// message, or a crowd that connects and says nothing. Neither keeps a genuine second launch
// from being taken at once: it ends with status 0 and the main window comes forward.
TEST(DesktopE2E, PeersStalledOnTheInstanceSocketHoldUpNoSecondLaunch) {
    struct Case {
        const char* name;
        int peers;
        std::string sends;
    };
    for (const auto& c :
         {Case{"peers stopped in the middle of a message", 3, "NALVO1"}, Case{"silent connections", 31, ""}}) {
        Home home;
        std::vector<std::string> windows = {"--window", "main:/events.html:hidden"};
        auto primary = start_host(home, windows);
        ASSERT_TRUE(primary->wait_prefix("READY", 30s)) << c.name;
        const auto socket_path = home.root / "run" / home.id / "instance.sock";
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, socket_path.c_str(), sizeof address.sun_path - 1);
        // Opened without waiting: those the socket cannot take at once are left out.
        std::vector<int> peers;
        for (int i = 0; i < c.peers; ++i) {
            int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
            if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
                ::close(fd);
                continue;
            }
            if (!c.sends.empty()) {
                EXPECT_GT(::send(fd, c.sends.data(), c.sends.size(), MSG_NOSIGNAL), 0) << c.name;
            }
            peers.push_back(fd);
        }
        // Where the case has that many, a full queue of pending connections (sixteen and one).
        EXPECT_GE(peers.size(), std::min<std::size_t>(c.peers, 17)) << c.name;

        auto second = start_host(home, windows);
        EXPECT_EQ(second->wait_exit(20s), std::optional<int>(0))
            << c.name << ": " << second->wait_prefix("BUILD_FAILED", 0ms).value_or("the launch did not end");
        EXPECT_TRUE(primary->wait_prefix("SECOND_INSTANCE", 10s)) << c.name;
        EXPECT_TRUE(wait_state(*primary, "main", "visible=1 focused=1", 5s)) << c.name;
        for (int fd : peers) ::close(fd);
    }
}

#ifdef E2E_STRACE_PATH
// The host with the first accepts of every thread failing for want of descriptors (strace's fault
// injection): the instance socket and the sign-in server each try their listener again only
// after a rest, and then serve the launch or the request that waited meanwhile.
TEST(DesktopE2E, ServersShortOfDescriptorsRestThenServeWhatWaited) {
    constexpr int kShort = 5;
    constexpr auto kRest = 100ms;
    struct Case {
        const char* name;
        std::string window;
        bool sign_in;
    } cases[] = {
        {"a second launch on the instance socket", "main:/events.html:hidden", false},
        {"a request to the sign-in server", "main:/auth.html:hidden", true},
    };
    for (const auto& c : cases) {
        Home home;
        const auto log = home.root / "accept.log";
        // -D: the host is the child that HostProcess ends; the tracer goes with it.
        HostProcess host({E2E_STRACE_PATH,
                          "-D",
                          "-f",
                          "-qq",
                          "-ttt",
                          "--seccomp-bpf",
                          "-e",
                          "trace=accept4",
                          "-e",
                          "inject=accept4:error=EMFILE:when=1.." + std::to_string(kShort),
                          "-o",
                          log.string(),
                          kHost.string(),
                          "--id",
                          home.id,
                          "--pages",
                          kPages.string(),
                          "--source",
                          kSource.string(),
                          "--window",
                          c.window},
                         home.env());
        if (c.sign_in) {
            auto started = wait_report(host, "auth-port", 30s);
            ASSERT_TRUE(started) << c.name;
            httplib::Client client("127.0.0.1", std::stoi((*started)["detail"].get<std::string>()));
            client.set_read_timeout(10s);
            auto answer = client.Get("/auth/callback");
            EXPECT_TRUE(answer && answer->status == 200) << c.name;
        } else {
            ASSERT_TRUE(host.wait_prefix("READY", 30s)) << c.name;
            auto second = start_host(home, {"--window", "main:/events.html:hidden"});
            EXPECT_EQ(second->wait_exit(20s), std::optional<int>(0)) << c.name;
            EXPECT_TRUE(host.wait_prefix("SECOND_INSTANCE", 10s)) << c.name;
        }

        // The accepts of the server's thread as strace saw them: "<thread> <seconds> accept4(...) = <result>".
        struct Accept {
            double at;
            bool injected, taken;
        };
        std::vector<Accept> accepts;
        std::string thread;
        std::ifstream lines(log);
        for (std::string line; std::getline(lines, line);) {
            std::istringstream fields(line);
            std::string tid, at;
            fields >> tid >> at;
            if (line.find(" accept4(") == std::string::npos || (!thread.empty() && tid != thread)) continue;
            thread = tid;
            auto result = line.substr(line.rfind(") = ") + 4);
            accepts.push_back({std::stod(at), line.ends_with("(INJECTED)"), std::isdigit(result[0]) != 0});
        }
        ASSERT_GT(accepts.size(), static_cast<std::size_t>(kShort)) << c.name;
        for (int i = 0; i < kShort; ++i) EXPECT_TRUE(accepts[i].injected) << c.name << ": accept " << i;
        EXPECT_TRUE(accepts[kShort].taken) << c.name;
        // The timestamps are the wall clock's: a little below the rest allows for its adjustments.
        for (int i = 1; i <= kShort; ++i)
            EXPECT_GE(accepts[i].at - accepts[i - 1].at, 0.9 * std::chrono::duration<double>(kRest).count())
                << c.name << ": accept " << i << " came too soon after the one before";
    }
}
#endif

TEST(DesktopE2E, AGlobalShortcutReportsPressAndRelease) {
    Home home;
    auto host = start_host(home, {"--window", "main:/events.html:visible", "--shortcut", "Ctrl+Alt+K"});
    ASSERT_EQ(host->wait_prefix("SHORTCUT_REGISTERED", 30s).value_or(""), "SHORTCUT_REGISTERED ok");
    ASSERT_TRUE(wait_report(*host, "listening", 30s, "main"));

    // Another program holding the combination makes registration fail with a clear text.
    Home other_home;
    auto rival = start_host(other_home, {"--window", "main:/events.html:hidden", "--shortcut", "Ctrl+Alt+K"});
    auto refused = rival->wait_prefix("SHORTCUT_REGISTERED", 30s).value_or("");
    EXPECT_TRUE(refused.starts_with("SHORTCUT_REGISTERED HotKey already registered")) << refused;
    rival.reset();

    ASSERT_TRUE(run_command({"/usr/bin/xdotool", "keydown", "ctrl+alt+k"}));
    auto pressed = host->wait_prefix("SHORTCUT Ctrl+Alt+K", 5s);
    std::this_thread::sleep_for(300ms);
    ASSERT_TRUE(run_command({"/usr/bin/xdotool", "keyup", "ctrl+alt+k"}));
    EXPECT_EQ(pressed.value_or(""), "SHORTCUT Ctrl+Alt+K pressed");
    auto released = host->wait_line([](const std::string& l) { return l == "SHORTCUT Ctrl+Alt+K released"; }, 5s);
    EXPECT_TRUE(released);
    auto shortcut_lines = 0;
    for (const auto& line : host->lines()) shortcut_lines += line.starts_with("SHORTCUT Ctrl+Alt+K");
    EXPECT_EQ(shortcut_lines, 2) << "key repeat must not report more presses";
}

std::optional<std::string> bus_call(const std::string& name, const char* path, const std::string& method,
                                    std::vector<std::string> args) {
    std::vector<std::string> argv = {"/usr/bin/gdbus", "call", "--session", "--dest", name,
                                     "--object-path",  path,   "--method",  method};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_command(argv);
}

TEST(DesktopE2E, TheTrayItemActivatesAndShowsItsMenuLiterally) {
    Home home;
    auto host = start_host(home, {"--window", "main:/events.html:hidden", "--tray", "1"});
    ASSERT_TRUE(wait_report(*host, "listening", 30s, "main"));
    // No tray host runs on the test bus: the item is published all the same.
    auto name = "org.kde.StatusNotifierItem-" + std::to_string(host->pid()) + "-1";
    auto layout = bus_call(name, "/MenuBar", "com.canonical.dbusmenu.GetLayout", {"0", "10", "[]"});
    ASSERT_TRUE(layout) << "the menu is not on the bus as " << name;
    EXPECT_NE(layout->find("'label': <'Show__Main'>"), std::string::npos) << *layout;
    EXPECT_NE(layout->find("'type': <'separator'>"), std::string::npos) << *layout;
    auto menu = bus_call(name, "/StatusNotifierItem", "org.freedesktop.DBus.Properties.Get",
                         {"org.kde.StatusNotifierItem", "Menu"});
    EXPECT_EQ(menu.value_or(""), "(<objectpath '/MenuBar'>,)");

    ASSERT_TRUE(bus_call(name, "/StatusNotifierItem", "org.kde.StatusNotifierItem.Activate", {"0", "0"}));
    EXPECT_TRUE(host->wait_prefix("TRAY_ICON click", 5s));
    EXPECT_TRUE(wait_state(*host, "main", "visible=1 focused=1", 5s));

    ASSERT_TRUE(bus_call(name, "/MenuBar", "com.canonical.dbusmenu.Event", {"3", "clicked", "<0>", "0"}));
    EXPECT_TRUE(host->wait_prefix("TRAY_MENU quit", 5s));
    // A separator and an unknown item do nothing.
    (void)bus_call(name, "/MenuBar", "com.canonical.dbusmenu.Event", {"2", "clicked", "<0>", "0"});
    (void)bus_call(name, "/MenuBar", "com.canonical.dbusmenu.Event", {"9", "clicked", "<0>", "0"});
    ASSERT_TRUE(bus_call(name, "/MenuBar", "com.canonical.dbusmenu.Event", {"1", "clicked", "<0>", "0"}));
    auto show = host->wait_prefix("TRAY_MENU show", 5s);
    EXPECT_TRUE(show);
    int menu_lines = 0;
    for (const auto& line : host->lines()) menu_lines += line.starts_with("TRAY_MENU");
    EXPECT_EQ(menu_lines, 2);
}

TEST(DesktopE2E, TheOpenerHandsWebAddressesToTheDefaultHandler) {
    Home home;
    // A default handler for https of our own, found by GIO through the XDG folders.
    auto opened = home.root / "opened.txt";
    auto handler = home.root / "handler.sh";
    std::ofstream(handler) << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" << opened.string() << "'\n";
    std::filesystem::permissions(handler, std::filesystem::perms::owner_all);
    std::filesystem::create_directories(home.root / "data" / "applications");
    std::ofstream(home.root / "data" / "applications" / "nalvo-e2e-opener.desktop")
        << "[Desktop Entry]\nType=Application\nName=E2E opener\nExec=" << handler.string()
        << " %u\nMimeType=x-scheme-handler/https;\n";
    std::ofstream(home.root / "config" / "mimeapps.list")
        << "[Default Applications]\nx-scheme-handler/https=nalvo-e2e-opener.desktop\n";

    auto host = start_host(home, {"--window", "main:/opener.html:visible"});
    auto report = wait_report(*host, "opener", 30s);
    ASSERT_TRUE(report);
    auto detail = nlohmann::json::parse((*report)["detail"].get<std::string>());
    EXPECT_EQ(detail["web"], "opened");
    EXPECT_TRUE(detail["file"].get<std::string>().starts_with("refused: ")) << detail;
    std::string text;
    for (int i = 0; i < 600 && text.empty(); ++i) {
        std::this_thread::sleep_for(50ms);
        std::ifstream in(opened);
        std::getline(in, text);
    }
    EXPECT_EQ(text, "https://example.invalid/opened?x=1&y=2");
}

// One line of the fake notification service: NOTIFY <id> <replaces_id> <fields>.
struct Notified {
    std::string id, replaces, fields;
};

std::optional<Notified> wait_notify(HostProcess& service, std::size_t from) {
    auto line = service.wait_prefix("NOTIFY ", 10s, from);
    if (!line) return std::nullopt;
    std::istringstream in(line->substr(7));
    Notified notified;
    in >> notified.id >> notified.replaces;
    std::getline(in >> std::ws, notified.fields);
    return notified;
}

// The toast host on the session bus's notification service, here a fake of our own that
// reads markup: what is sent, how a toast with the same tag replaces its notification, the
// click, and the clearing of the application's notifications. The service starts only after
// the first toast and is started again midway, as a desktop's can be; what the host knew of
// the first one (its capabilities, its ids) must not be used with the next.
TEST(DesktopE2E, ToastsGoThroughTheNotificationService) {
    Home home;
    auto host = start_host(home, {"--window", "main:/events.html:hidden"});
    ASSERT_TRUE(host->wait_prefix("READY ", 30s));
    auto send_toast = [&](const std::string& tag, const nlohmann::json& content) {
        auto from = host->lines().size();
        host->send("TOAST " + tag + " " + content.dump());
        return host->wait_prefix("TOAST_SHOWN ", 10s, from).value_or("(none)");
    };
    EXPECT_EQ(send_toast("early", {{"title", "Early"}, {"body", "No one listens"}}), "TOAST_SHOWN 0x80004005");

    auto service = std::make_unique<HostProcess>(std::vector<std::string>{kFakeNotifications.string()}, home.env());
    ASSERT_TRUE(service->wait_prefix("OWNED", 10s)) << "the fake notification service did not get its name";
    auto toast = [&](const std::string& tag, const nlohmann::json& content) {
        auto from = service->lines().size();
        EXPECT_EQ(send_toast(tag, content), "TOAST_SHOWN 0x00000000");
        return wait_notify(*service, from);
    };
    auto first = toast("lunch", {{"title", "Lunch"}, {"body", "Soup <b>&</b> bread"}});
    ASSERT_TRUE(first);
    EXPECT_EQ(first->replaces, "0");
    EXPECT_EQ(first->fields, "Nalvo|Lunch|Soup &lt;b&gt;&amp;&lt;/b&gt; bread|default,Open");
    auto other = toast("call", {{"title", "Call"}, {"body", "At two"}});
    ASSERT_TRUE(other);
    EXPECT_EQ(other->replaces, "0") << "a toast with another tag replaced a notification";
    auto again = toast("lunch", {{"title", "Lunch"}, {"body", "Moved to one"}});
    ASSERT_TRUE(again);
    EXPECT_EQ(again->replaces, first->id) << "the same tag must replace its notification";
    EXPECT_EQ(again->fields, "Nalvo|Lunch|Moved to one|default,Open");

    auto activations = [&](std::size_t from) {
        std::vector<std::string> seen;
        auto lines = host->lines();
        for (auto i = from; i < lines.size(); ++i)
            if (lines[i].starts_with("TOAST_ACTIVATED ")) seen.push_back(lines[i]);
        return seen;
    };
    auto from = host->lines().size();
    service->send("INVOKE " + first->id);
    EXPECT_TRUE(host->wait_prefix("TOAST_ACTIVATED ", 10s, from)) << "the click did not activate the toast";
    EXPECT_EQ(activations(from), std::vector<std::string>{"TOAST_ACTIVATED lunch"});

    // A new service numbers its notifications from the start again.
    service.reset();
    service = std::make_unique<HostProcess>(std::vector<std::string>{kFakeNotifications.string()}, home.env());
    ASSERT_TRUE(service->wait_prefix("OWNED", 10s));
    auto later = toast("lunch", {{"title", "Lunch"}, {"body", "<i>Now</i>"}});
    ASSERT_TRUE(later);
    EXPECT_EQ(later->replaces, "0") << "an id of the previous service was sent to the new one";
    EXPECT_EQ(later->fields, "Nalvo|Lunch|&lt;i&gt;Now&lt;/i&gt;|default,Open");
    from = host->lines().size();
    service->send("INVOKE " + later->id);
    EXPECT_TRUE(host->wait_prefix("TOAST_ACTIVATED ", 10s, from));
    EXPECT_EQ(activations(from), std::vector<std::string>{"TOAST_ACTIVATED lunch"});

    from = host->lines().size();
    host->send("TOAST_CLEAR");
    EXPECT_EQ(host->wait_prefix("TOAST_CLEARED ", 10s, from).value_or("(none)"), "TOAST_CLEARED 0x00000000");
    // CloseNotification is answered after its line is written, so every CLOSE is in by now.
    std::vector<std::string> closed;
    for (const auto& line : service->lines())
        if (line.starts_with("CLOSE ")) closed.push_back(line);
    EXPECT_EQ(closed, std::vector<std::string>{"CLOSE " + later->id}) << "only the running service's own notification";
}

TEST(DesktopE2E, AnUpdateRestartStartsTheProgramAgain) {
    Home home;
    auto host = start_host(home, {"--window", "main:/events.html:hidden"});
    auto ready = host->wait_prefix("READY ", 30s);
    ASSERT_TRUE(ready);
    auto count = host->lines().size();
    host->send("RESTART");
    // The restart code 2147483647 as the process's exit status is its low byte.
    EXPECT_EQ(host->wait_exit(10s), std::optional<int>(255));
    // The new process writes to the same stdout and reads the same stdin.
    auto again = host->wait_prefix("READY ", 15s, count);
    ASSERT_TRUE(again) << "the program did not start again";
    EXPECT_NE(*again, *ready);
    // The new process is not our child: end it ourselves should it not quit.
    int relaunched = std::stoi(again->substr(6));
    struct Reaper {
        int pid;
        ~Reaper() { kill(pid, SIGKILL); }
    } reaper{relaunched};
    host->send("QUIT");
    auto quit = host->wait_line([](const std::string& line) { return line == "EXIT_REQUESTED 0"; }, 10s, count);
    EXPECT_TRUE(quit);
}

#ifdef E2E_MINIBROWSER_PATH
// A sign-in in the real engine. A page of another origin on 127.0.0.1, opened in a browser,
// tries to plant a token with a form POST, a no-cors fetch and a beacon: nothing reaches the
// shell's page. The sign-in page itself, opened at its callback address, posts from its own
// origin and its fragment arrives.
TEST(DesktopE2E, OnlyTheSignInPageItselfDeliversACallback) {
    Home home;
    auto host = start_host(home, {"--window", "main:/auth.html:visible"});
    auto started = wait_report(*host, "auth-port", 30s);
    ASSERT_TRUE(started) << "the page did not start the sign-in server";
    const std::string port = (*started)["detail"];
    auto callbacks = [&] {
        std::vector<std::string> found;
        for (const auto& line : host->lines())
            if (line.starts_with("REPORT ") && report_of(line).value("case", "") == "auth-callback")
                found.push_back(report_of(line).value("detail", ""));
        return found;
    };

    LocalSite site;
    auto& foreign = site.server;
    std::atomic<bool> attempted{false};
    const std::string target = "http://127.0.0.1:" + port + "/auth/token";
    const std::string page = R"(<!doctype html><html><body>
<iframe name="sink"></iframe>
<form id="form" method="POST" enctype="text/plain" target="sink" action=")" +
                             target + R"("><input name="access_token" value="form"></form>
<script>
  (async () => {
    try { await fetch(")" + target +
                             R"(", { method: "POST", mode: "no-cors", body: "access_token=nocors" }); } catch (_) {}
    navigator.sendBeacon(")" +
                             target + R"(", "access_token=beacon");
    document.querySelector("iframe").onload = () => setTimeout(() => fetch("/attempted"), 500);
    document.getElementById("form").submit();
  })();
</script></body></html>)";
    foreign.Get("/attack",
                [&](const httplib::Request&, httplib::Response& response) { response.set_content(page, "text/html"); });
    foreign.Get("/attempted", [&](const httplib::Request&, httplib::Response& response) {
        attempted.store(true);
        response.set_content("", "text/plain");
    });
    int foreign_port = site.start();
    ASSERT_GT(foreign_port, 0);

    const auto env = home.env();
    {
        HostProcess browser({E2E_MINIBROWSER_PATH, "http://127.0.0.1:" + std::to_string(foreign_port) + "/attack"},
                            env);
        for (int i = 0; i < 300 && !attempted.load(); ++i) std::this_thread::sleep_for(100ms);
        ASSERT_TRUE(attempted.load()) << "the foreign page did not finish its attempts";
        std::this_thread::sleep_for(1s);  // a beacon may go out after the page's own requests
    }
    EXPECT_TRUE(callbacks().empty()) << callbacks().front();

    {
        HostProcess browser(
            {E2E_MINIBROWSER_PATH, "http://127.0.0.1:" + port + "/auth/callback#access_token=genuine&state=7"}, env);
        auto arrived = wait_report(*host, "auth-callback", 30s);
        ASSERT_TRUE(arrived) << "the sign-in page's own POST did not deliver its callback";
        EXPECT_EQ((*arrived)["detail"], "nalvo3://auth/callback#access_token=genuine&state=7");
    }
    EXPECT_EQ(callbacks().size(), 1u);
}
#endif

// The shell starts with its soft descriptor limit raised to the hard one.
TEST(DesktopE2E, TheShellRaisesItsDescriptorLimitToTheHardOne) {
    rlimit own{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &own), 0);
    ASSERT_GT(own.rlim_max, 96u) << "the test needs a hard limit above the soft one it sets";
    const auto hard = std::to_string(own.rlim_max);
    Home home;
    HostProcess shell({"/usr/bin/prlimit", "--nofile=96:" + hard, "--", E2E_SHELL_HOST_PATH}, home.env());
    ASSERT_TRUE(wait_report(shell, "listening", 60s, "quick-nalvo"));
    std::ifstream limits("/proc/" + std::to_string(shell.pid()) + "/limits");
    std::string line;
    while (std::getline(limits, line) && !line.starts_with("Max open files")) {
    }
    std::istringstream fields(line.substr(std::string("Max open files").size()));
    std::string soft, max;
    fields >> soft >> max;
    EXPECT_EQ(soft, hard) << line;
    EXPECT_EQ(max, hard) << line;
}

// Review windows past what the descriptor limit allows (soft = hard, so raising it cannot help):
// the windows that fit open and are shown with the reserve still free, the others are refused
// with the desktop's text to the inbox reader instead of a spawn failure ending the shell, which
// answers on; once reviews are closed, a new one opens again.
TEST(DesktopE2E, ReviewWindowsPastTheDescriptorLimitAreRefused) {
    constexpr int kLimit = 96;
    constexpr int kAsked = 30;
    const std::string kShort = "Not enough file descriptors are left to open another window";
    Home home;
    HostProcess shell({"/usr/bin/prlimit", "--nofile=" + std::to_string(kLimit) + ":" + std::to_string(kLimit), "--",
                       E2E_SHELL_HOST_PATH},
                      home.env());
    auto ended = [&] {
        auto status = shell.wait_exit(0ms);
        return status ? "the shell ended with status " + std::to_string(*status) : std::string("the shell runs");
    };
    ASSERT_TRUE(wait_report(shell, "listening", 60s, "quick-nalvo")) << ended();
    auto reviews_of = [](const nlohmann::json& report) {
        std::set<std::string> labels;
        for (const auto& label : report["windows"])
            if (label.get<std::string>().starts_with("quick-nalvo-review-")) labels.insert(label);
        return labels;
    };

    nlohmann::json ids = nlohmann::json::array();
    for (int i = 0; i < kAsked; ++i) ids.push_back("fd-" + std::to_string(i));
    shell.send("EMIT_TO quick-nalvo e2e:open " + nlohmann::json{{"ids", ids}}.dump());
    auto opened = wait_report(shell, "opened", 120s);
    ASSERT_TRUE(opened) << ended();
    ASSERT_FALSE((*opened)["ok"].get<bool>()) << "all " << kAsked << " windows fit under " << kLimit;
    // Each refused window adds the desktop's text, joined by "; ".
    const auto error = (*opened)["error"].get<std::string>();
    int refused = 0;
    for (std::size_t at = 0; at <= error.size(); ++refused) {
        auto next = std::min(error.find("; ", at), error.size());
        EXPECT_EQ(error.substr(at, next - at), kShort);
        at = next + 2;
    }
    const auto open = reviews_of(*opened);
    EXPECT_GE(open.size(), 1u) << "no window fitted at all";
    EXPECT_EQ(static_cast<int>(open.size()) + refused, kAsked) << error;
    // The windows that fit are presented once their pages are ready.
    for (const auto& label : open) {
        SCOPED_TRACE(label);
        EXPECT_TRUE(wait_report(shell, "shown", 60s, label)) << ended();
    }
    // Shown, they hold what they take, and what window creation keeps in reserve is still free.
    constexpr int kReserve = 24;
    int held = 0;
    for ([[maybe_unused]] const auto& fd :
         std::filesystem::directory_iterator("/proc/" + std::to_string(shell.pid()) + "/fd"))
        ++held;
    EXPECT_GE(kLimit - held, kReserve) << held << " descriptors held with " << open.size() << " reviews open";

    shell.send("EMIT_TO quick-nalvo e2e:ping null");
    auto pong = wait_report(shell, "pong", 30s);
    ASSERT_TRUE(pong) << ended();
    EXPECT_TRUE((*pong)["ok"].get<bool>()) << (*pong)["detail"];
    auto open_one = [&](const std::string& id) {
        auto from = shell.lines().size();
        shell.send("EMIT_TO quick-nalvo e2e:open " + nlohmann::json{{"ids", {id}}}.dump());
        auto line = shell.wait_line(
            [](const std::string& l) { return l.starts_with("REPORT ") && report_of(l).value("case", "") == "opened"; },
            60s, from);
        return line ? std::optional<nlohmann::json>(report_of(*line)) : std::nullopt;
    };
    auto still_short = open_one("still-short");
    ASSERT_TRUE(still_short) << ended();
    EXPECT_EQ((*still_short).value("error", ""), kShort) << still_short->dump();

    // Completed and hidden, the reviews are destroyed and give their descriptors back.
    for (const auto& label : open) shell.send("EMIT_TO " + label + " e2e:finish null");
    bool gone = false;
    for (auto deadline = std::chrono::steady_clock::now() + 60s;
         !gone && std::chrono::steady_clock::now() < deadline;) {
        auto from = shell.lines().size();
        shell.send("EMIT_TO quick-nalvo e2e:windows null");
        auto line = shell.wait_line(
            [](const std::string& l) {
                return l.starts_with("REPORT ") && report_of(l).value("case", "") == "windows";
            },
            30s, from);
        ASSERT_TRUE(line) << ended();
        gone = reviews_of(report_of(*line)).empty();
        if (!gone) std::this_thread::sleep_for(100ms);
    }
    ASSERT_TRUE(gone) << "the completed reviews were not destroyed";
    auto again = open_one("after");
    ASSERT_TRUE(again) << ended();
    EXPECT_TRUE((*again)["ok"].get<bool>()) << again->dump();
    EXPECT_TRUE(wait_report(shell, "shown", 60s, "quick-nalvo-review-after")) << ended();
    EXPECT_FALSE(shell.wait_exit(0ms)) << ended();
}

// A window as the X server has it: "x,y widthxheight" and whether it is mapped.
std::string x_geometry(const std::string& id) {
    auto info = run_command({"/usr/bin/xwininfo", "-id", id});
    if (!info) return "(no window)";
    auto field = [&](const std::string& name) {
        auto at = info->find(name);
        if (at == std::string::npos) return std::string("?");
        at += name.size();
        auto end = info->find('\n', at);
        auto value = info->substr(at, end - at);
        value.erase(0, value.find_first_not_of(' '));
        return value;
    };
    return field("Absolute upper-left X:") + "," + field("Absolute upper-left Y:") + " " + field("Width:") + "x" +
           field("Height:") + (field("Map State:") == "IsViewable" ? " shown" : " hidden");
}

// Reads the window's X geometry until it ends with the expected text; answers the last one read.
std::string wait_x_geometry(const std::string& id, const std::string& expected, std::chrono::milliseconds limit) {
    std::string seen;
    for (auto deadline = std::chrono::steady_clock::now() + limit;
         !(seen = x_geometry(id)).ends_with(expected) && std::chrono::steady_clock::now() < deadline;)
        std::this_thread::sleep_for(20ms);
    return seen;
}

// The quick-capture window after the capture overlay: presented with the shortcut, turned into
// the overlay over the whole screen, dismissed by its page, and presented again, it is back at
// its place and size (on the 1280x1024 screen: x (1280 - 676) / 2, y 18 % of 1024), and a
// click beside it reaches no page while one on it reaches its page.
TEST(DesktopE2E, TheQuickCaptureWindowComesBackInPlaceAfterTheOverlay) {
    Home home;
    HostProcess shell({E2E_SHELL_HOST_PATH, "--minimized"}, home.env());
    ASSERT_TRUE(wait_report(shell, "listening", 60s, "quick-nalvo"));
    const std::string placed = "302,184 676x700 shown";
    auto present = [&] {
        auto from = shell.lines().size();
        run_command({"/usr/bin/xdotool", "key", "--clearmodifiers", "ctrl+space"});
        return wait_report(shell, "shown", 30s, "quick-nalvo", from);
    };
    ASSERT_TRUE(present()) << "the shortcut did not present the quick-capture window";
    auto id = run_command({"/usr/bin/xdotool", "search", "--name", "Quick Nalvo$"}).value_or("");
    id = id.substr(0, id.find('\n'));
    ASSERT_FALSE(id.empty());
    ASSERT_EQ(wait_x_geometry(id, placed, 30s), placed);

    shell.send("EMIT_TO quick-nalvo e2e:overlay null");
    ASSERT_EQ(wait_x_geometry(id, "0,0 1280x1024 shown", 30s), "0,0 1280x1024 shown");
    shell.send("EMIT_TO quick-nalvo e2e:hide null");
    ASSERT_TRUE(wait_x_geometry(id, " hidden", 30s).ends_with(" hidden")) << "the page's hide request was not honoured";

    ASSERT_TRUE(present()) << "the shortcut did not present the quick-capture window again";
    EXPECT_EQ(wait_x_geometry(id, placed, 30s), placed);
    // The press beside the window comes first: had it reached the page, it would be reported first.
    auto from = shell.lines().size();
    run_command({"/usr/bin/xdotool", "mousemove", "10", "10", "click", "1", "mousemove", "640", "500", "click", "1"});
    auto click = wait_report(shell, "click", 30s, "quick-nalvo", from);
    ASSERT_TRUE(click) << "a click on the window did not reach its page";
    EXPECT_EQ((*click)["x"].dump() + "," + (*click)["y"].dump(), "338,316") << "the first click that reached the page";
    EXPECT_FALSE(shell.wait_exit(0ms));
}

// A cookie that one of the page's own hosts sets is there again at the next start, kept in a
// file under the app's local data folder that only this user can reach.
TEST(DesktopE2E, CookiesOfThePagesHostsOutliveARestartInAPrivateFile) {
#if defined(__SANITIZE_ADDRESS__)
    // Two starts of the engine for a setting of it: the release build's run is enough.
    GTEST_SKIP() << "runs in the release build";
#endif
    Home home;
    LocalSite site;
    site.server.Get("/(set|check)", [](const httplib::Request& request, httplib::Response& response) {
        response.set_header("Access-Control-Allow-Origin", "nalvo://localhost");
        response.set_header("Access-Control-Allow-Credentials", "true");
        if (request.matches[1] == "set") response.set_header("Set-Cookie", "nalvo_e2e=kept; Max-Age=3600; Path=/");
        response.set_content(request.get_header_value("Cookie"), "text/plain");
    });
    int port = site.start();
    ASSERT_GT(port, 0);
    // An earlier run left the folder open to others: the shell narrows it before the engine uses it.
    const auto folder = home.root / "data" / home.id / "webview";
    std::filesystem::create_directories(folder);
    std::filesystem::permissions(folder, std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
                                             std::filesystem::perms::group_exec | std::filesystem::perms::others_read |
                                             std::filesystem::perms::others_exec);
    for (const std::string step : {"set", "check"}) {
        auto host = start_host(
            home, {"--window", "main:/cookies.html?step=" + step + "&port=" + std::to_string(port) + ":visible"});
        auto report = wait_report(*host, "cookie", 30s);
        ASSERT_TRUE(report) << step;
        ASSERT_TRUE((*report)["ok"].get<bool>()) << step << " " << report->dump();
        // The first start sent no cookie; the second sends the one the first was given.
        EXPECT_EQ((*report)["detail"], step == "check" ? "nalvo_e2e=kept" : "") << step;
        host->send("QUIT");
        EXPECT_TRUE(host->wait_exit(10s)) << step;
    }
    EXPECT_TRUE(std::filesystem::is_regular_file(folder / "cookies.sqlite"));
    EXPECT_EQ(std::filesystem::status(folder).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_all);
}

// The app's videos and sounds, embedded and served on the app's scheme, play in a shell window as
// the page wrote them (relative addresses, a typed source, a sound made in script): the clock
// moves, the picture has a size, a seek plays on from there with more buffered ahead, and the
// address stays the app's. A missing file, a damaged one and one that is not media give the
// element its error, and the page and the shell carry on. The media start at the first click, as a
// person's press of play.
TEST(DesktopE2E, TheAppsVideosAndSoundsPlayInItsWindows) {
    Home home;
    HostProcess shell({E2E_SHELL_HOST_PATH}, home.env());
    auto ended = [&] { return shell.wait_exit(0ms) ? "the shell ended" : "the shell runs"; };
    ASSERT_TRUE(wait_report(shell, "update-listening", 60s, "main")) << ended();
    shell.send("EMIT_TO main e2e:media null");
    ASSERT_TRUE(wait_report(shell, "media listening", 60s)) << ended();
    // The main window covers the top left of the bare X server; a click before it is mapped goes
    // nowhere, so it is repeated until the page has it.
    bool started = false;
    for (int attempt = 0; attempt < 20 && !started; ++attempt) {
        run_command({"/usr/bin/xdotool", "mousemove", "200", "200", "click", "1"});
        started = wait_report(shell, "started", 1s).has_value();
    }
    ASSERT_TRUE(started) << ended();
    auto done = wait_report(shell, "done", 90s);
    ASSERT_TRUE(done) << ended();
    std::map<std::string, nlohmann::json> reports;
    for (const auto& line : shell.lines())
        if (line.starts_with("REPORT ")) reports[report_of(line)["case"]] = report_of(line);
    for (const auto& [name, file, seconds] :
         {std::tuple{"webm video", "clip.webm", 2.0}, std::tuple{"mov video from a typed source", "clip.mov", 2.0}}) {
        SCOPED_TRACE(name);
        const auto& report = reports[name];
        ASSERT_TRUE(report.value("ok", false)) << report.dump();
        const auto& detail = report["detail"];
        EXPECT_EQ(detail["src"], std::string("nalvo://localhost/media/") + file);
        EXPECT_EQ(detail["width"], 160);
        EXPECT_NEAR(detail["duration"].get<double>(), seconds, 0.1);
        EXPECT_TRUE(detail["bufferedAhead"].get<bool>());
        EXPECT_TRUE(detail["bufferedAheadAfterSeek"].get<bool>());
        EXPECT_GT(detail["at"].get<double>(), 1.2);
    }
    const auto& sound = reports["sound made in script"];
    ASSERT_TRUE(sound.value("ok", false)) << sound.dump();
    EXPECT_EQ(sound["detail"]["src"], "nalvo://localhost/media/tone.oga");
    EXPECT_NEAR(sound["detail"]["duration"].get<double>(), 2.0, 0.1);
    EXPECT_NEAR(sound["detail"]["endedAt"].get<double>(), 2.0, 0.1);
    EXPECT_TRUE(sound["detail"]["error"].is_null());
    for (const char* name : {"missing file", "damaged file", "asset that is not media"}) {
        const auto& report = reports[name];
        ASSERT_TRUE(report.value("ok", false)) << name << " " << report.dump();
        EXPECT_TRUE(report["detail"]["isMediaError"].get<bool>()) << name;
        EXPECT_EQ(report["detail"]["code"], 4) << name;  // MEDIA_ERR_SRC_NOT_SUPPORTED
    }
    EXPECT_FALSE(shell.wait_exit(0ms)) << "the shell ended";
}

// ---- windows whose web process ends ----

// The shell host with its error stream among the lines the test reads (the shell's log lines).
std::unique_ptr<HostProcess> start_logging_shell(const Home& home, const std::vector<std::string>& args = {}) {
    std::vector<std::string> argv = {"/bin/sh", "-c", "exec \"$0\" \"$@\" 2>&1", E2E_SHELL_HOST_PATH};
    argv.insert(argv.end(), args.begin(), args.end());
    return std::make_unique<HostProcess>(argv, home.env());
}

std::string proc_text(const std::filesystem::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The engine's web processes below `ancestor`, with the names of their threads.
std::map<int, std::vector<std::string>> web_processes_below(int ancestor) {
    std::map<int, int> parents;
    std::map<int, std::string> names;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
        const auto name = entry.path().filename().string();
        if (name.empty() || !std::all_of(name.begin(), name.end(), ::isdigit)) continue;
        const auto stat = proc_text(entry.path() / "stat");
        const auto close = stat.rfind(')');
        const auto open = stat.find('(');
        if (close == std::string::npos || open == std::string::npos) continue;
        std::istringstream rest(stat.substr(close + 2));
        std::string state;
        int parent = 0;
        rest >> state >> parent;
        parents[std::stoi(name)] = parent;
        names[std::stoi(name)] = stat.substr(open + 1, close - open - 1);
    }
    std::map<int, std::vector<std::string>> found;
    for (const auto& [pid, name] : names) {
        if (name != "WebKitWebProces") continue;
        bool below = false;
        for (int up = parents[pid]; up > 1 && !below; up = parents.contains(up) ? parents[up] : 0)
            below = up == ancestor;
        if (!below) continue;
        auto& threads = found[pid];
        for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", error)) {
            auto comm = proc_text(task.path() / "comm");
            if (!comm.empty() && comm.back() == '\n') comm.pop_back();
            threads.push_back(comm);
        }
    }
    return found;
}

// The web process of a window's page. WebKit names no web process after its view, so the page
// starts a worker, whose thread ("WebCore: Worker") marks its process; no other page of the
// host runs one.
std::optional<int> web_process_of(HostProcess& host, const std::string& label) {
    auto from = host.lines().size();
    host.send("EMIT_TO " + label + " e2e:mark null");
    if (!wait_report(host, "marked", 30s, label, from)) return std::nullopt;
    std::vector<int> marked;
    for (const auto& [pid, threads] : web_processes_below(host.pid()))
        if (std::find(threads.begin(), threads.end(), "WebCore: Worker") != threads.end()) marked.push_back(pid);
    if (marked.size() != 1) return std::nullopt;
    return marked.front();
}

std::size_t count_lines(HostProcess& host, const std::string& text, std::size_t from = 0) {
    auto lines = host.lines();
    return std::count_if(lines.begin() + static_cast<std::ptrdiff_t>(std::min(from, lines.size())), lines.end(),
                         [&](const std::string& line) { return line.find(text) != std::string::npos; });
}

// The main window's page, killed as the kernel's memory killer or a crash of the engine ends it
// while a video plays and a native request is pending, is loaded again within 10 s: a command
// round-trips, a video plays, and the request was cancelled. A page whose process only stops
// for longer than the engine waits for an answer is left alone and answers again.
TEST(DesktopE2E, AMainWindowWhosePageWasKilledComesBackByItself) {
    Home home;
    auto shell = start_logging_shell(home);
    auto ended = [&] { return shell->wait_exit(0ms) ? "the shell ended" : "the shell runs"; };
    ASSERT_TRUE(wait_report(*shell, "update-listening", 60s, "main")) << ended();
    shell->send("EMIT_TO main e2e:video null");
    auto playing = wait_report(*shell, "playing", 30s, "main");
    ASSERT_TRUE(playing && !playing->contains("error")) << (playing ? playing->dump() : ended());
    shell->send("EMIT_TO main e2e:hold null");
    ASSERT_TRUE(shell->wait_prefix("NATIVE_HELD e2e-held", 30s)) << ended();
    auto holding = wait_report(*shell, "holding", 30s, "main");
    ASSERT_TRUE(holding && !holding->contains("error")) << (holding ? holding->dump() : ended());

    auto pid = web_process_of(*shell, "main");
    ASSERT_TRUE(pid) << "no single web process runs the main window's page";
    ASSERT_EQ(kill(*pid, SIGSTOP), 0);
    // The engine takes a page that does not answer for 3 s as unresponsive.
    std::this_thread::sleep_for(5s);
    ASSERT_EQ(kill(*pid, SIGCONT), 0);
    EXPECT_EQ(web_process_of(*shell, "main"), pid) << "the stopped page was not left alone";
    EXPECT_EQ(count_lines(*shell, "ended ("), 0u);
    EXPECT_FALSE(shell->wait_prefix("NATIVE_END", 0ms));

    auto from = shell->lines().size();
    ASSERT_EQ(kill(*pid, SIGKILL), 0);
    auto cancelled = shell->wait_prefix("NATIVE_END e2e-held", 10s, from);
    EXPECT_EQ(cancelled.value_or("(not ended)"), "NATIVE_END e2e-held cancelled");
    auto again = wait_report(*shell, "update-listening", 10s, "main", from);
    ASSERT_TRUE(again) << "the page was not loaded again within 10 s; " << ended();
    EXPECT_EQ((*again)["status"]["phase"], "idle") << "the status command's answer";
    shell->send("EMIT_TO main e2e:video null");
    playing = wait_report(*shell, "playing", 30s, "main", from);
    ASSERT_TRUE(playing && !playing->contains("error")) << (playing ? playing->dump() : ended());
    EXPECT_EQ(count_lines(*shell, "[nalvo3-desktop] the page of window main ended (crashed): loading it again", from),
              1u);
    EXPECT_FALSE(shell->wait_exit(0ms));
}

// The quick-capture window's page, killed while the window is presented, is loaded again in the
// window where it was, and the shortcut presents it once the new page is ready.
TEST(DesktopE2E, TheQuickCaptureWindowIsPresentedAgainAfterItsPageWasKilled) {
    Home home;
    auto shell = start_logging_shell(home, {"--minimized"});
    ASSERT_TRUE(wait_report(*shell, "listening", 60s, "quick-nalvo"));
    auto present = [&] {
        auto from = shell->lines().size();
        run_command({"/usr/bin/xdotool", "key", "--clearmodifiers", "ctrl+space"});
        return wait_report(*shell, "shown", 30s, "quick-nalvo", from).has_value();
    };
    ASSERT_TRUE(present()) << "the shortcut did not present the quick-capture window";
    auto id = run_command({"/usr/bin/xdotool", "search", "--name", "Quick Nalvo$"}).value_or("");
    id = id.substr(0, id.find('\n'));
    ASSERT_FALSE(id.empty());
    const std::string placed = "302,184 676x700 shown";
    ASSERT_EQ(wait_x_geometry(id, placed, 30s), placed);

    auto pid = web_process_of(*shell, "quick-nalvo");
    ASSERT_TRUE(pid) << "no single web process runs the quick-capture window's page";
    auto from = shell->lines().size();
    ASSERT_EQ(kill(*pid, SIGKILL), 0);
    ASSERT_TRUE(wait_report(*shell, "listening", 30s, "quick-nalvo", from)) << "the page was not loaded again";
    EXPECT_EQ(x_geometry(id), placed) << "the window did not keep its place, size and visibility";
    ASSERT_TRUE(present()) << "the shortcut did not present the window whose page was loaded again";
    EXPECT_EQ(
        count_lines(*shell, "[nalvo3-desktop] the page of window quick-nalvo ended (crashed): loading it again", from),
        1u);
    EXPECT_FALSE(shell->wait_exit(0ms));
}

// A page killed again and again is loaded again three times; the fourth ending within the minute
// (the host's reload clock stands still) leaves the shell's own stopped page in the window,
// painted without the app, and its button, at the window's centre, brings the app back.
TEST(DesktopE2E, APageThatKeepsEndingLeavesTheStoppedPageWhoseButtonBringsItBack) {
    Home home;
    auto shell = start_logging_shell(home);
    auto ended = [&] { return shell->wait_exit(0ms) ? "the shell ended" : "the shell runs"; };
    ASSERT_TRUE(wait_report(*shell, "update-listening", 60s, "main")) << ended();
    std::size_t from = 0;
    for (int ending = 1; ending <= 4; ++ending) {
        SCOPED_TRACE("ending " + std::to_string(ending));
        auto pid = web_process_of(*shell, "main");
        ASSERT_TRUE(pid) << ended();
        from = shell->lines().size();
        ASSERT_EQ(kill(*pid, SIGKILL), 0);
        if (ending < 4) {
            ASSERT_TRUE(wait_report(*shell, "update-listening", 30s, "main", from)) << ended();
        }
    }
    ASSERT_TRUE(shell->wait_line(
        [](const std::string& line) {
            return line.find("showing that the app stopped responding") != std::string::npos;
        },
        30s, from))
        << ended();
    auto id = run_command({"/usr/bin/xdotool", "search", "--name", "^Nalvo$"}).value_or("");
    id = id.substr(0, id.find('\n'));
    ASSERT_FALSE(id.empty());
    int x = 0, y = 0, width = 0, height = 0;
    ASSERT_EQ(std::sscanf(x_geometry(id).c_str(), "%d,%d %dx%d", &x, &y, &width, &height), 4) << x_geometry(id);
    std::filesystem::path shot;
    EXPECT_EQ(wait_for_pixel("stopped-page.png", x + 20, y + 20, "srgb(243,239,230)", shot), "srgb(243,239,230)")
        << "see " << shot;
    EXPECT_EQ(count_lines(*shell, "\"update-listening\"", from), 0u) << "the page was loaded a fourth time";

    bool back = false;
    for (int attempt = 0; attempt < 5 && !back; ++attempt) {
        auto before = shell->lines().size();
        run_command({"/usr/bin/xdotool", "mousemove", std::to_string(x + width / 2), std::to_string(y + height / 2),
                     "click", "1"});
        back = wait_report(*shell, "update-listening", 10s, "main", before).has_value();
    }
    ASSERT_TRUE(back) << "the stopped page's button did not bring the app back; " << ended();

    // The user's reload is not counted, nor does it forget this minute's: the next ending shows
    // the stopped page at once. The stopped page's own process ending is left as it is, so an
    // engine that cannot keep any page up does not spin either.
    auto pid = web_process_of(*shell, "main");
    ASSERT_TRUE(pid) << ended();
    from = shell->lines().size();
    ASSERT_EQ(kill(*pid, SIGKILL), 0);
    ASSERT_TRUE(shell->wait_prefix(
        "[nalvo3-desktop] the page of window main ended (crashed): it was loaded again too often", 30s, from))
        << ended();
    // Killed once it shows: the engine ends the whole program when a web process it is still
    // starting dies before it has reported itself.
    EXPECT_EQ(wait_for_pixel("stopped-page-again.png", x + 20, y + 20, "srgb(243,239,230)", shot), "srgb(243,239,230)")
        << "see " << shot;
    auto quick = web_process_of(*shell, "quick-nalvo");
    ASSERT_TRUE(quick) << ended();
    std::vector<int> others;
    for (const auto& [web, threads] : web_processes_below(shell->pid()))
        if (web != *quick) others.push_back(web);
    ASSERT_EQ(others.size(), 1u) << "the stopped page's web process is not the only other one";
    from = shell->lines().size();
    ASSERT_EQ(kill(others.front(), SIGKILL), 0);
    EXPECT_TRUE(
        shell->wait_prefix("[nalvo3-desktop] the page of window main ended (crashed): left as it is", 30s, from))
        << ended();
    EXPECT_FALSE(shell->wait_exit(0ms));
}

#ifdef NALVO_DESKTOP_PATH
TEST(DesktopE2E, TheShellShowsItsMainPage) {
    Home home;
    HostProcess shell({NALVO_DESKTOP_PATH}, home.env());
    std::optional<std::string> window;
    for (int i = 0; i < 150 && !window; ++i) {
        window = run_command({"/usr/bin/xdotool", "search", "--onlyvisible", "--name", "^Nalvo$"});
        if (!window) std::this_thread::sleep_for(200ms);
    }
    ASSERT_TRUE(window) << "the shell's main window did not appear";
    // The application's icon, 32 by 32, for the desktop's window switcher and task bar.
    const auto first = window->substr(0, window->find('\n'));
    const auto icon = run_command({"/usr/bin/xprop", "-id", first, "_NET_WM_ICON"}).value_or("");
    EXPECT_NE(icon.find("Icon (32 x 32)"), std::string::npos) << icon.substr(0, 200);
    // The stand-in page paints its own background over the whole window.
    std::filesystem::path shot;
    EXPECT_EQ(wait_for_pixel("shell-main-window.png", 640, 700, "srgb(243,239,230)", shot), "srgb(243,239,230)")
        << "see " << shot;
    EXPECT_FALSE(shell.wait_exit(0ms)) << "the shell ended on its own";
}

// The speech runtime is a module beside the program, loaded on first use: `--speech-smoke`
// loads it as a speech request does. Without it the self-test fails with the code of a damaged
// installation instead of the process failing to start or crashing; with it, the missing model
// is what fails.
TEST(DesktopE2E, TheSpeechSelfTestLoadsTheSpeechModule) {
    struct Case {
        const char* name;
        bool with_module;
    };
    for (const auto& c : {Case{"module missing", false}, Case{"module beside the program", true}}) {
        Home home;
        // A copy of the program in a folder of its own, with or without the module beside it.
        const auto install = home.root / "install";
        std::filesystem::create_directories(install);
        const std::filesystem::path program = NALVO_DESKTOP_PATH;
        std::filesystem::copy_file(program, install / "nalvo-desktop");
        const auto module = program.parent_path() / "libnalvo-speech.so";
        if (c.with_module) std::filesystem::copy_file(module, install / "libnalvo-speech.so");
        HostProcess shell({"/bin/sh", "-c", "exec \"$0\" --speech-smoke \"$1\" en hello 2>&1",
                           (install / "nalvo-desktop").string(), (home.root / "no-fixture.wav").string()},
                          home.env());
        EXPECT_EQ(shell.wait_exit(60s), std::optional<int>(2)) << c.name;
        const auto lines = shell.lines();
        const auto has = [&](const std::string& text) {
            return std::any_of(lines.begin(), lines.end(),
                               [&](const auto& line) { return line.find(text) != std::string::npos; });
        };
        EXPECT_TRUE(has("Windows speech smoke failed: repair_required")) << c.name;
        EXPECT_EQ(has("[Nalvo native] speech module unavailable"), !c.with_module) << c.name;
    }
}

// The quick-capture shortcut from anywhere: the first press and release presents the
// quick-capture window once its page is ready; the second asks the page to dismiss it.
TEST(DesktopE2E, TheShortcutTogglesTheQuickCaptureWindow) {
    Home home;
    HostProcess shell({NALVO_DESKTOP_PATH, "--minimized"}, home.env());
    auto visible = [] {
        return run_command({"/usr/bin/xdotool", "search", "--onlyvisible", "--name", "Quick Nalvo$"}).has_value();
    };
    // The page reports ready shortly after start; until then a press only marks a pending show.
    std::this_thread::sleep_for(3s);
    ASSERT_FALSE(visible()) << "the quick-capture window was shown before the shortcut";
    // A press before the shortcut is registered goes nowhere, so it is repeated while the window
    // stays hidden; each waits long enough for a busy machine to present the window.
    bool shown = false;
    for (int attempt = 0; attempt < 3 && !shown; ++attempt) {
        run_command({"/usr/bin/xdotool", "key", "--clearmodifiers", "ctrl+space"});
        for (int i = 0; i < 200 && !shown; ++i) {
            shown = visible();
            if (!shown) std::this_thread::sleep_for(100ms);
        }
    }
    ASSERT_TRUE(shown) << "the shortcut did not present the quick-capture window";
    screenshot("quick-capture-window.png");
    run_command({"/usr/bin/xdotool", "key", "--clearmodifiers", "ctrl+space"});
    bool hidden = false;
    for (int i = 0; i < 200 && !hidden; ++i) {
        hidden = !visible();
        if (!hidden) std::this_thread::sleep_for(100ms);
    }
    EXPECT_TRUE(hidden) << "the second press did not dismiss the quick-capture window";
    EXPECT_FALSE(shell.wait_exit(0ms)) << "the shell ended on its own";
}
#endif

} // namespace
} // namespace e2e
