#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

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

// `folders`: the candidate private folders, comma-separated.
Process start(const std::string& folders, const std::string& timing, const std::string& args) {
    std::string command = "cd / && timeout 20 " + std::string(PROBE) + " '" + folders + "' " + timing + " " + args;
    return Process{popen(command.c_str(), "r")};
}

struct stat status_of(const std::filesystem::path& path) {
    struct stat info {};
    EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
    return info;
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

} // namespace
