// A process that takes part in the single-instance protocol: the primary reports every
// launch it receives for a while; a later process forwards its arguments and exits 0.
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include <platform/single_instance.hpp>

int main(int argc, char** argv) {
    if (argc < 4) return 2;
    // The candidate folders, best first, separated by commas.
    std::vector<std::filesystem::path> folders;
    for (std::string list = argv[1]; !list.empty();) {
        auto comma = list.find(',');
        folders.emplace_back(list.substr(0, comma));
        list = comma == std::string::npos ? "" : list.substr(comma + 1);
    }
    // "<linger ms>[/<launches>][@<start time in ms since the epoch>]": a primary lingers that
    // long, or until it has received that many launches; processes started one after another by
    // a test all try to become the primary at the same moment.
    std::string timing = argv[2];
    int linger_ms = std::stoi(timing);
    int awaited = -1;
    if (auto slash = timing.find('/'); slash != std::string::npos) awaited = std::stoi(timing.substr(slash + 1));
    if (auto at = timing.find('@'); at != std::string::npos)
        std::this_thread::sleep_until(
            std::chrono::system_clock::time_point(std::chrono::milliseconds(std::stoll(timing.substr(at + 1)))));
    platform::LaunchMessage message;
    for (int i = 3; i < argc; ++i) message.args.emplace_back(argv[i]);
    char cwd[4096];
    message.cwd = getcwd(cwd, sizeof cwd) ? cwd : "";
    // The role line comes first; launches received meanwhile wait for it.
    static std::mutex output;
    static std::condition_variable received;
    static int launches = 0;
    std::unique_lock role_line(output);
    auto acquired = platform::SingleInstance::acquire(folders, message, [](platform::LaunchMessage got) {
        std::lock_guard lock(output);
        std::string line = "got";
        for (const auto& arg : got.args) line += "|" + arg;
        line += "|cwd=" + got.cwd + "\n";
        std::fputs(line.c_str(), stdout);
        std::fflush(stdout);
        ++launches;
        received.notify_all();
    });
    if (!acquired) {
        std::fprintf(stderr, "error: %s\n", acquired.error().c_str());
        return 3;
    }
    if (acquired->role == platform::SingleInstance::Role::forwarded) {
        std::puts("forwarded");
        return 0;
    }
    std::puts("primary");
    std::fflush(stdout);
    received.wait_for(role_line, std::chrono::milliseconds(linger_ms), [&] { return launches == awaited; });
    return 0;
}
