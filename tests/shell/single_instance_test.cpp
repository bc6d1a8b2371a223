#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <chrono>
#include <string>
#include <vector>

#include <sys/wait.h>

#include "support/shell_fixture.hpp"

namespace {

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

Process start(const std::string& runtime, const std::string& timing, const std::string& args) {
    std::string command = "cd / && timeout 20 " + std::string(PROBE) + " '" + runtime + "' " + timing + " " + args;
    return Process{popen(command.c_str(), "r")};
}

TEST(SingleInstance, SecondProcessHandsOverItsArgumentsAndExitsZero) {
    auto runtime = nalvo::testing::make_temp_dir("nalvo-si-");
    auto primary = start(runtime, "3000", "prog --minimized");
    ASSERT_EQ(primary.read_line(), "primary");
    auto second = start(runtime, "0", "prog --native-inbox 'two words'");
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
        for (int i = 0; i < 4; ++i) processes.push_back(start(runtime, "4000@" + std::to_string(at), "prog " + std::to_string(i)));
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
    std::ofstream(std::filesystem::path(runtime) / "com.example.probe.sock") << "stale";
    auto primary = start(runtime, "100", "prog");
    EXPECT_EQ(primary.read_line(), "primary");
    EXPECT_EQ(primary.finish(), 0);
    std::filesystem::remove_all(runtime);
}

} // namespace
