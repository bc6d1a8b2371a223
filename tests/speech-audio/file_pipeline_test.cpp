/*
 * Tests speech::transcribe_file_with end to end through run_file, on files made at test time by
 * sox and ffmpeg or written by write_wav. The cases cover decoding of many containers and codecs,
 * the error codes for unreadable input, exact pass-through at 16 kHz, progress reports, damaged
 * and truncated files, the 30-minute limit, cancellation and recognizer failure. All fixtures
 * share one temporary folder. Commands there use fixed names, and ffmpeg's -y lets a file be
 * rewritten.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>

#include "audio_fixtures.hpp"

namespace {

using speech_test::fixture_dir;
using speech_test::run_file;
using speech_test::run_tool;

// 1 s of a 440 Hz tone at half scale, then 1 s of silence, 44.1 kHz stereo 16-bit.
const std::filesystem::path& tone_source() {
    // The static initialiser runs sox once per process; later callers reuse tone.wav, and a sox
    // failure throws out of the first call.
    static const std::filesystem::path path = [] {
        std::string failure;
        // `pad 0 1` adds 1 s of silence, giving 2 s, or 88,200 frames.
        if (!run_tool("sox -n -r 44100 -c 2 -b 16 tone.wav synth 1 sine 440 vol 0.5 pad 0 1", failure))
            throw std::runtime_error(failure);
        return fixture_dir() / "tone.wav";
    }();
    return path;
}

// Makes `name` with `command` (run in the fixture folder, "SRC" standing for the tone) or
// fails the test with the reason.
std::filesystem::path make_fixture(const std::string& name, std::string command) {
    // Each "SRC" becomes the tone's full path, which creates the tone on first use.
    for (auto at = command.find("SRC"); at != std::string::npos; at = command.find("SRC", at))
        command.replace(at, 3, tone_source().string());
    std::string failure;
    // ADD_FAILURE does not stop the test, so the path is still returned and the caller goes on.
    if (!run_tool(command, failure)) ADD_FAILURE() << "cannot make " << name << ": " << failure;
    return fixture_dir() / name;
}

// -y lets ffmpeg overwrite an existing output.
std::string ffmpeg(const std::string& args) { return "ffmpeg -nostdin -v error -y -i SRC " + args; }

TEST(FileTranscription, DecodesEveryContainerAndCodec) {
    struct Case {
        const char* name;
        std::string command;
        bool lossless; // the length and level then come out exactly
    };
    const Case cases[] = {
        {"wav16.wav", "cp SRC wav16.wav", true},
        {"wav8.wav", ffmpeg("-c:a pcm_u8 wav8.wav"), true},
        {"wav24.wav", ffmpeg("-c:a pcm_s24le wav24.wav"), true},
        {"wav32.wav", ffmpeg("-c:a pcm_s32le wav32.wav"), true},
        {"float.wav", ffmpeg("-c:a pcm_f32le float.wav"), true},
        {"double.wav", ffmpeg("-c:a pcm_f64le double.wav"), true},
        {"alaw.wav", ffmpeg("-c:a pcm_alaw alaw.wav"), true},
        {"mulaw.wav", ffmpeg("-c:a pcm_mulaw mulaw.wav"), true},
        {"msadpcm.wav", ffmpeg("-c:a adpcm_ms msadpcm.wav"), false},
        {"imaadpcm.wav", ffmpeg("-c:a adpcm_ima_wav imaadpcm.wav"), false},
        {"mono8k.wav", "sox SRC -r 8000 -c 1 mono8k.wav", true},
        {"rate192k.wav", "sox SRC -r 192000 -c 1 rate192k.wav", true},
        {"eight.wav", "sox -M SRC SRC SRC SRC eight.wav", true},
        {"big.aiff", ffmpeg("-c:a pcm_s16be big.aiff"), true},
        {"ima.aiff", ffmpeg("-c:a adpcm_ima_qt -f aiff ima.aiff"), false},
        {"pcm.caf", ffmpeg("-c:a pcm_s24be pcm.caf"), true},
        {"tone.flac", ffmpeg("-c:a flac tone.flac"), true},
        {"tagged.mp3", ffmpeg("-c:a libmp3lame -b:a 128k -id3v2_version 3 -metadata title=Tagged tagged.mp3"), false},
        {"layer2.mp2", ffmpeg("-c:a mp2 -b:a 192k layer2.mp2"), false},
        {"adts.aac", ffmpeg("-c:a aac -f adts adts.aac"), false},
        {"aac.m4a", ffmpeg("-c:a aac aac.m4a"), false},
        {"alac.m4a", ffmpeg("-c:a alac alac.m4a"), true},
        {"vorbis.ogg", ffmpeg("-c:a libvorbis vorbis.ogg"), false},
        {"vorbis.webm", ffmpeg("-c:a libvorbis vorbis.webm"), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto path = make_fixture(c.name, c.command);
        const auto run = run_file(path);
        ASSERT_TRUE(run.transcript) << run.transcript.error();
        EXPECT_EQ(*run.transcript, "u1");
        ASSERT_EQ(run.utterances.size(), 1u);
        // One report when the utterance ends and one at the end of the file.
        ASSERT_EQ(run.progress.size(), 2u);
        // Lossy encoders pad the start and end by a few milliseconds.
        EXPECT_NEAR(run.progress.back(), 2.0, c.lossless ? 1.0 / 16'000 : 0.1);
        // The window checked below covers samples 4,000 to 12,000, which is 0.25 s to 0.75 s at 16
        // kHz and lies inside the tone. 0.5² / 2 gives 0.125.
        ASSERT_GE(run.utterances[0].size(), 12'000u);
        // Half-scale sine: mean square 0.125 while the tone sounds.
        const float level = speech_test::mean_square(std::span(run.utterances[0]).subspan(4'000, 8'000));
        EXPECT_NEAR(level, 0.125f, c.lossless ? 0.005f : 0.02f);
    }
}

TEST(FileTranscription, RefusesWhatItCannotRead) {
    struct Case {
        const char* name;
        std::string command; // empty: the file is made below
        const char* code;
    };
    // eight.wav (8 channels) and the 8 kHz and 192 kHz files are accepted above, so 9 channels,
    // 7,999 Hz and 192,001 Hz fall just outside. missing.wav is never created, and folder.wav is a
    // directory.
    const Case cases[] = {
        {"opus.ogg", ffmpeg("-c:a libopus opus.ogg"), "unsupported_codec"},
        {"opus.webm", ffmpeg("-c:a libopus opus.webm"), "unsupported_codec"},
        {"text.wav", "sh -c 'echo just some words > text.wav'", "unsupported_format"},
        {"video.mkv",
         "sh -c 'ffmpeg -nostdin -v error -y -f lavfi -i testsrc=size=32x32:duration=1 -c:v ffv1 video.mkv'",
         "unsupported_format"},
        {"nine.wav", "sox -M SRC SRC SRC SRC -c 9 nine.wav remix 1 1 1 1 1 1 1 1 1", "unsupported_audio"},
        {"rate7999.wav", "sox SRC -r 7999 -c 1 rate7999.wav", "unsupported_audio"},
        {"rate192001.wav", "sox SRC -r 192001 -c 1 rate192001.wav", "unsupported_audio"},
        {"changing.mp2",
         "sh -c 'ffmpeg -nostdin -v error -y -i SRC -ar 48000 -c:a mp2 a.mp2 && ffmpeg -nostdin -v error -y -i SRC -ar 32000 -c:a mp2 b.mp2 && cat a.mp2 b.mp2 > changing.mp2'",
         "changing_sample_rate"},
        {"missing.wav", "true", "invalid_audio"},
        {"folder.wav", "mkdir -p folder.wav", "invalid_audio"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto path = make_fixture(c.name, c.command);
        const auto run = run_file(path);
        // If the run succeeds anyway, the message shows the transcript.
        ASSERT_FALSE(run.transcript) << *run.transcript;
        EXPECT_EQ(run.transcript.error(), c.code);
    }
}

// 16 kHz mono samples: 1 s of tone, 1 s of silence, repeated `utterances` times.
std::int16_t speech_and_pauses(std::uint64_t i) {
    // Period of 32,000 samples: 16,000 of a sine at amplitude 12,000 stepping 0.17 rad per sample,
    // then 16,000 zeros.
    return (i % 32'000) < 16'000
               ? static_cast<std::int16_t>(std::lround(12'000.0 * std::sin(static_cast<double>(i) * 0.17)))
               : 0;
}

TEST(FileTranscription, RecordingAtSixteenKilohertzPassesThroughUnchanged) {
    // 64,000 frames are 4 s, which is two tone-and-silence periods.
    const auto path =
        speech_test::write_wav("recording.wav", {.rate = 16'000, .channels = 1, .frames = 64'000}, speech_and_pauses);
    const auto run = run_file(path);
    ASSERT_TRUE(run.transcript) << run.transcript.error();
    EXPECT_EQ(*run.transcript, "u1 u2");
    ASSERT_EQ(run.utterances.size(), 2u);
    // The first utterance holds samples 0 .. 16,000 + 9,600 exactly as written.
    ASSERT_EQ(run.utterances[0].size(), 25'600u);
    // Exact float equality holds because 16 kHz mono is only scaled by 1/32768, with no
    // resampling.
    for (std::size_t i = 0; i < run.utterances[0].size(); ++i)
        ASSERT_EQ(run.utterances[0][i], static_cast<float>(speech_and_pauses(i)) / 32768.0f) << i;
    // Utterance ends, then the end of the file.
    EXPECT_EQ(run.progress, (std::vector<double>{25'600 / 16'000.0, 57'600 / 16'000.0, 4.0}));
}

TEST(FileTranscription, ProgressRisesToTheLengthOfResampledStereo) {
    const auto path =
        make_fixture("rising.wav", "sox -n -r 44100 -c 2 -b 16 rising.wav synth 1 sine 300 vol 0.5 pad 0 1 repeat 3");
    const auto run = run_file(path);
    ASSERT_TRUE(run.transcript) << run.transcript.error();
    EXPECT_EQ(*run.transcript, "u1 u2 u3 u4");
    // Four utterance ends plus the end of the file.
    ASSERT_EQ(run.progress.size(), 5u);
    for (std::size_t i = 1; i < run.progress.size(); ++i) EXPECT_GT(run.progress[i], run.progress[i - 1]);
    // 352,800 × 16,000 / 44,100 is exactly 128,000, so the length can be compared with ==.
    EXPECT_EQ(run.progress.back(), 8.0); // 352,800 frames at 44.1 kHz give exactly 128,000 samples

    // Without a progress callback, the transcript must match and nothing may be recorded.
    const auto quiet = run_file(path, {.with_progress = false});
    ASSERT_TRUE(quiet.transcript);
    EXPECT_EQ(*quiet.transcript, *run.transcript);
    EXPECT_TRUE(quiet.progress.empty());
}

TEST(FileTranscription, FileWithoutAudioPacketsGivesEmptyTranscript) {
    // No frames leave only the 44-byte header.
    const auto path = speech_test::write_wav("empty.wav", {.frames = 0}, speech_and_pauses);
    const auto run = run_file(path);
    ASSERT_TRUE(run.transcript) << run.transcript.error();
    EXPECT_EQ(*run.transcript, "");
    // Even an empty file gets one end-of-file report, at 0 s.
    EXPECT_EQ(run.progress, std::vector<double>{0.0});
}

TEST(FileTranscription, DamagedPacketFailsTheFile) {
    // 10 s of continuous tone encoded as AAC.
    const auto path = make_fixture("damaged.m4a",
                                   "sh -c 'sox -n -r 44100 -c 2 -b 16 long.wav synth 10 sine 440 vol 0.5 && "
                                   "ffmpeg -nostdin -v error -y -i long.wav -c:a aac damaged.m4a'");
    // Overwrite 400 bytes in the middle of the audio data.
    std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
    file.seekg(0, std::ios::end);
    const auto size = static_cast<std::streamoff>(file.tellg());
    // The write goes to the middle of the file, measured from its total size.
    file.seekp(size / 2);
    const std::string junk(400, '\xff');
    file.write(junk.data(), static_cast<std::streamsize>(junk.size()));
    file.close();
    const auto run = run_file(path);
    ASSERT_FALSE(run.transcript);
    EXPECT_EQ(run.transcript.error(), "decode_failed");
}

TEST(FileTranscription, UnexpectedEndOfFileEndsTheStream) {
    // PCM is cut after a whole stereo frame (4 bytes); MPEG audio anywhere, here inside a frame.
    for (const bool is_wav : {true, false}) {
        const std::string name = is_wav ? "cut.wav" : "cut.mp3";
        SCOPED_TRACE(name);
        const auto path = make_fixture(name, is_wav ? "cp SRC cut.wav" : ffmpeg("-c:a libmp3lame cut.mp3"));
        const auto data = std::filesystem::file_size(path) - 44;
        // After the header, keep 3/4 of the data rounded down to whole 4-byte frames. For the
        // tone, 352,800 bytes become 264,600, or 66,150 frames, which is 1.5 s and falls in the
        // silence. MP3 gets one extra byte.
        std::filesystem::resize_file(path, 44 + data * 3 / 4 / 4 * 4 + (is_wav ? 0 : 1));
        const auto run = run_file(path);
        ASSERT_TRUE(run.transcript) << run.transcript.error();
        // The tone ends at 1 s, so the cut leaves exactly one utterance.
        EXPECT_EQ(*run.transcript, "u1");
        EXPECT_NEAR(run.progress.back(), 1.5, 0.1);
    }
}

// Seconds of audio that FFmpeg's own command line decodes from the file.
double decoded_seconds(const std::filesystem::path& path, double rate) {
    std::string failure;
    const auto raw = path.string() + ".raw";
    // Decodes to raw mono 16-bit, so seconds are bytes / 2 / rate: 132,300 bytes at 44,100 Hz give
    // 1.5 s.
    if (!run_tool("ffmpeg -nostdin -v quiet -y -i " + path.string() + " -f s16le -ac 1 " + raw, failure)) {
        ADD_FAILURE() << failure;
        return 0;
    }
    return static_cast<double>(std::filesystem::file_size(raw)) / 2 / rate;
}

TEST(FileTranscription, AFileCutInTheMiddleOfAFrameKeepsWhatCameBefore) {
    // 4 s of speech and pauses at 16 kHz mono, and the 2 s stereo tone at 44.1 kHz.
    const auto mono =
        speech_test::write_wav("whole-mono.wav", {.rate = 16'000, .channels = 1, .frames = 64'000}, speech_and_pauses);
    const auto stereo = tone_source();
    const auto flac = make_fixture("whole.flac", "sox -n -r 44100 -c 2 -b 16 whole.flac synth 2 sine 440 vol 0.5");
    struct Case {
        const char* name;
        std::filesystem::path source;
        std::uintmax_t size;  // the cut file's length
        double cut;           // seconds of whole frames before the cut; negative: ask FFmpeg
    };
    // Sizes are header plus whole frames plus a fragment: 2 × 48,000 mono bytes are 3 s, 66,150
    // stereo frames are 1.5 s and 77,175 are 1.75 s.
    const Case cases[] = {
        {"mono, a stray byte after 4 s", mono, 44 + 2 * 64'000 + 1, 4.0},
        {"mono, one byte of a sample at 3 s", mono, 44 + 2 * 48'000 + 1, 3.0},
        {"stereo, 1 byte of a frame", stereo, 44 + 4 * 66'150 + 1, 1.5},
        {"stereo, 2 bytes of a frame", stereo, 44 + 4 * 66'150 + 2, 1.5},
        {"stereo, 3 bytes of a frame", stereo, 44 + 4 * 77'175 + 3, 1.75},
        {"FLAC cut at 50%", flac, std::filesystem::file_size(flac) / 2, -1},
        {"FLAC cut at 90%", flac, std::filesystem::file_size(flac) * 9 / 10, -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The case's index, taken from its position in the array, makes each name unique; the
        // source's extension is kept.
        auto path = fixture_dir() / ("cut-" + std::to_string(&c - cases) + c.source.extension().string());
        std::filesystem::copy_file(c.source, path, std::filesystem::copy_options::overwrite_existing);
        std::filesystem::resize_file(path, c.size);
        // For FLAC, the expected length is what ffmpeg decodes from the same cut file at the
        // source's 44.1 kHz.
        const double cut = c.cut >= 0 ? c.cut : decoded_seconds(path, 44'100);
        if (c.cut < 0) {
            // Keeps the comparison meaningful: the cut must leave more than half a second.
            EXPECT_GT(cut, 0.5);
        }
        const auto run = run_file(path);
        ASSERT_TRUE(run.transcript) << run.transcript.error();
        EXPECT_FALSE(run.transcript->empty());
        ASSERT_FALSE(run.progress.empty());
        EXPECT_NEAR(run.progress.back(), cut, 0.1);
    }
}

TEST(FileTranscription, DurationLimitAfterTheUtterancesBeforeIt) {
    // 30 minutes are accepted; one sample more fails when it arrives. Only the first 2 s are
    // written, the rest is a hole of zeros.
    for (const std::uint64_t frames : {28'800'000ull, 28'800'001ull}) {
        const auto path =
            speech_test::write_wav("long.wav", {.frames = frames, .dense_frames = 32'000}, speech_and_pauses);
        const auto run = run_file(path);
        // In both cases the utterance before the limit is still transcribed.
        EXPECT_EQ(run.utterances.size(), 1u);
        if (frames == 28'800'000) {
            ASSERT_TRUE(run.transcript) << run.transcript.error();
            EXPECT_EQ(run.progress, (std::vector<double>{1.6, 1'800.0}));
        } else {
            ASSERT_FALSE(run.transcript);
            EXPECT_EQ(run.transcript.error(), "duration_limit");
            // A run that hits the limit gets no end-of-file report.
            EXPECT_EQ(run.progress, std::vector<double>{1.6});
        }
    }
}

TEST(FileTranscription, CancelBeforeAndDuring) {
    const auto path =
        make_fixture("cancel.wav", "sox -n -r 44100 -c 2 -b 16 cancel.wav synth 1 sine 300 vol 0.5 pad 0 1 repeat 4");
    // The flag is set before the run starts, so no window should reach the transcriber.
    std::atomic<bool> cancel{true};
    const auto before = run_file(path, {.cancel = &cancel});
    ASSERT_FALSE(before.transcript);
    EXPECT_EQ(before.transcript.error(), "cancelled");
    EXPECT_TRUE(before.utterances.empty());
    // Failures of opening come first.
    EXPECT_EQ(run_file(fixture_dir() / "absent.wav", {.cancel = &cancel}).transcript.error(), "invalid_audio");

    cancel = false;
    // The transcriber raises the flag during its first call.
    const auto during = run_file(path, {.cancel = &cancel, .cancel_at_utterance = 1});
    ASSERT_FALSE(during.transcript);
    EXPECT_EQ(during.transcript.error(), "cancelled");
    EXPECT_EQ(during.utterances.size(), 1u); // stopped after the packet that ended the first
}

TEST(FileTranscription, RecognizerFailureEndsTheFile) {
    const auto path =
        make_fixture("fails.wav", "sox -n -r 16000 -c 1 -b 16 fails.wav synth 1 sine 300 vol 0.5 pad 0 1 repeat 2");
    std::atomic<bool> cancel{false};
    int calls = 0;
    const auto result =
        speech::transcribe_file_with(path, cancel, {}, [&](std::span<const float>) -> platform::Result<std::string> {
            return ++calls == 2 ? platform::fail("inference_failed") : platform::Result<std::string>("fine");
        });
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "inference_failed");
    // Exactly two calls: the failure on the second window stops the file before the third
    // utterance.
    EXPECT_EQ(calls, 2);
}

} // namespace
