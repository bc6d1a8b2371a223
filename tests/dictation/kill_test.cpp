// A recording process killed mid-recording leaves a valid WAV file whose sizes are at most
// about one second (and one write buffer) short of what it holds.
#include <chrono>

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "dictation/dictation_fixtures.hpp"

extern char** environ;
using namespace std::chrono_literals;

TEST(KilledRecording, FileStaysValid) {
    const auto dir = dictation_test::temp_dir("nalvo-kill-");
    const auto wav = (dir / "killed.wav").string();
    int out[2];
    ASSERT_EQ(pipe(out), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    std::string probe = RECORD_PROBE;
    char* argv[] = {probe.data(), const_cast<char*>(wav.c_str()), nullptr};
    pid_t child = -1;
    ASSERT_EQ(posix_spawn(&child, probe.c_str(), &actions, nullptr, argv, environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    pollfd ready{out[0], POLLIN, 0};
    const bool started = poll(&ready, 1, 60'000) == 1;
    // Killed once the header counts the first two seconds: 2.5 s reach the file in all, so it
    // holds more than its header says, as a recording cut off between two updates does.
    const bool updated = started && dictation_test::wait_for_header(wav, 64'000, 60s);
    kill(child, SIGKILL);
    int status = 0;
    waitpid(child, &status, 0);
    close(out[0]);
    ASSERT_TRUE(started) << "the probe did not start recording";
    ASSERT_TRUE(updated) << "the header never counted two seconds";
    ASSERT_TRUE(WIFSIGNALED(status));

    const auto file = dictation_test::read_wav(wav);
    const std::uint64_t held = file.file_size - 44;
    EXPECT_EQ(file.riff_size, file.data_size + 36);
    EXPECT_GT(file.data_size, 0u);
    EXPECT_EQ(file.data_size % 32'000, 0u);  // header updates come once per second of audio
    EXPECT_LE(file.data_size, held);
    EXPECT_LE(held - file.data_size, 32'000u + 8'192u);
    std::filesystem::remove_all(dir);
}
