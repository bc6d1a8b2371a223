// A process that takes part in the single-instance protocol: the primary reports every
// launch it receives for a while; a later process forwards its arguments and exits 0.
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <unistd.h>

#include <platform/single_instance.hpp>

int main(int argc, char** argv) {
    if (argc < 4) return 2;
    std::string runtime = argv[1];
    int linger_ms = std::stoi(argv[2]);
    platform::LaunchMessage message;
    for (int i = 3; i < argc; ++i) message.args.emplace_back(argv[i]);
    char cwd[4096];
    message.cwd = getcwd(cwd, sizeof cwd) ? cwd : "";
    auto acquired = platform::SingleInstance::acquire(runtime, "com.example.probe", message, [](platform::LaunchMessage got) {
        std::string line = "got";
        for (const auto& arg : got.args) line += "|" + arg;
        line += "|cwd=" + got.cwd + "\n";
        std::fputs(line.c_str(), stdout);
        std::fflush(stdout);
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
    std::this_thread::sleep_for(std::chrono::milliseconds(linger_ms));
    return 0;
}
