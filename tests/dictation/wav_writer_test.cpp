/*
 * Tests the WAV writer's parts: converting floats to 16-bit samples, the 44-byte header for 16 kHz
 * mono 16-bit audio, when a written file's header sizes change, and how file-system failures come
 * back as false or empty results.
 */
#include <sys/resource.h>
#include <unistd.h>

#include <cmath>
#include <csignal>
#include <cstring>
#include <fstream>
#include <limits>

#include <gtest/gtest.h>

#include "dictation/dictation_fixtures.hpp"
#include "windows_speech/wav_writer.hpp"

namespace ws = nalvo::windows_speech;

// The expected values fit clamping to [-1, 1], scaling by 32767 and truncating toward zero, with
// NaN giving 0. So 0.5 gives 16383.5, kept as 16383, and -1.0 gives -32767, never -32768.
TEST(WavWriter, SampleConversionTable) {
    struct Case {
        float in;
        std::int16_t out;
    };
    const Case cases[] = {
        {32767.0f / 32768.0f, 32766},
        {1.0f / 32768.0f, 0},
        {-1.0f / 32768.0f, 0},
        {-1.0f, -32767},
        {1.0f, 32767},
        {2.5f, 32767},
        {-7.0f, -32767},
        {0.5f, 16383},
        {std::numeric_limits<float>::quiet_NaN(), 0},
        {std::numeric_limits<float>::infinity(), 32767},
        {-std::numeric_limits<float>::infinity(), -32767},
    };
    for (const auto& c : cases) EXPECT_EQ(ws::pcm16_sample(c.in), c.out) << c.in;
}

TEST(WavWriter, HeaderLayout) {
    const auto header = ws::wav_header(32'000);
    ASSERT_EQ(header.size(), 44u);
    auto u32 = [&](std::size_t at) {
        std::uint32_t v;
        std::memcpy(&v, header.data() + at, 4);
        return v;
    };
    auto u16 = [&](std::size_t at) {
        std::uint16_t v;
        std::memcpy(&v, header.data() + at, 2);
        return v;
    };
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(header.data()), 4), "RIFF");
    // The RIFF size is the data plus the 36 header bytes after this field: 36 + 32000.
    EXPECT_EQ(u32(4), 36u + 32'000u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(header.data() + 8), 8), "WAVEfmt ");
    EXPECT_EQ(u32(16), 16u);
    EXPECT_EQ(u16(20), 1u);
    EXPECT_EQ(u16(22), 1u);
    // 16000 samples a second in one 16-bit channel give a byte rate of 32000 and a 2-byte block.
    EXPECT_EQ(u32(24), 16'000u);
    EXPECT_EQ(u32(28), 32'000u);
    EXPECT_EQ(u16(32), 2u);
    EXPECT_EQ(u16(34), 16u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(header.data() + 36), 4), "data");
    EXPECT_EQ(u32(40), 32'000u);
}

TEST(WavWriter, SizesFollowHeaderUpdatesOnly) {
    const auto dir = dictation_test::temp_dir("nalvo-wav-");
    const auto path = dir / "r.wav";
    auto writer = ws::WavWriter::create(path);
    ASSERT_TRUE(writer);
    // 10000 samples of 2 bytes each, so the updated header should read data 20000, RIFF 20036, and
    // a file of 20044 bytes with the 44-byte header.
    for (int i = 0; i < 10'000; ++i) ASSERT_TRUE((*writer)->write(static_cast<std::int16_t>(i)));
    // Buffered beyond the first flushes, but the header still says 0.
    auto before = dictation_test::read_wav(path);
    EXPECT_EQ(before.data_size, 0u);
    EXPECT_EQ(before.riff_size, 36u);
    ASSERT_TRUE((*writer)->update_header());
    auto updated = dictation_test::read_wav(path);
    EXPECT_EQ(updated.data_size, 20'000u);
    EXPECT_EQ(updated.riff_size, 20'036u);
    EXPECT_EQ(updated.file_size, 20'044u);
    ASSERT_TRUE((*writer)->write(-5));
    ASSERT_TRUE((*writer)->finalize());
    auto final = dictation_test::read_wav(path);
    EXPECT_EQ(final.data_size, 20'002u);
    ASSERT_EQ(final.samples.size(), 10'001u);
    EXPECT_EQ(final.samples[9'999], 9'999);
    EXPECT_EQ(final.samples.back(), -5);
    // Once finalized, the writer refuses further samples.
    EXPECT_FALSE((*writer)->write(1));
    std::filesystem::remove_all(dir);
}

TEST(WavWriter, StorageFailuresAreReported) {
    EXPECT_FALSE(ws::WavWriter::create("/nonexistent-folder/r.wav"));
    auto dir = std::filesystem::temp_directory_path() / ("nalvo-wav-full-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    // A file of that name already exists: it is never opened for writing, let alone emptied.
    { std::ofstream(dir / "taken.wav") << "keep"; }
    EXPECT_FALSE(ws::WavWriter::create(dir / "taken.wav"));
    EXPECT_EQ(std::filesystem::file_size(dir / "taken.wav"), 4u);
    // A file-size limit below the header refuses the writes that reach the disk.
    auto* previous_handler = std::signal(SIGXFSZ, SIG_IGN);
    rlimit previous{};
    ::getrlimit(RLIMIT_FSIZE, &previous);
    rlimit small = previous;
    small.rlim_cur = 16;
    ::setrlimit(RLIMIT_FSIZE, &small);
    // create is expected to succeed under the 16-byte limit; the failure shows only when
    // update_header and finalize write.
    auto writer = ws::WavWriter::create(dir / "full.wav");
    ASSERT_TRUE(writer);
    EXPECT_FALSE((*writer)->update_header());
    EXPECT_FALSE((*writer)->finalize());
    ::setrlimit(RLIMIT_FSIZE, &previous);
    std::signal(SIGXFSZ, previous_handler);
    std::filesystem::remove_all(dir);
}
