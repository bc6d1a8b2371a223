/*
 * Builds audio files for tests and runs the file pipeline with a recording transcriber. All files
 * go into one process-wide temporary folder that fixture_dir creates on first use. run_tool runs
 * shell commands inside that folder, and write_wav writes 16-bit PCM there directly. run_file
 * sends a file through speech::transcribe_file_with, with a lambda that copies every window it
 * gets into RecordedRun, answers "u" plus the count, and can raise the cancel flag at a chosen
 * utterance.
 */
#include "audio_fixtures.hpp"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <stdexcept>

#include <sys/wait.h>
#include <unistd.h>

namespace speech_test {

namespace {

struct TempDir {
    std::filesystem::path path;
    TempDir() {
        // mkdtemp overwrites the trailing XXXXXX in place, so the pattern is edited through data()
        // and then taken as the path.
        std::string pattern = (std::filesystem::temp_directory_path() / "nalvo-audio-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("cannot create a temporary folder");
        path = pattern;
    }
    ~TempDir() {
        std::error_code ignored;
        // The error_code overload keeps a failed removal from throwing out of the destructor.
        std::filesystem::remove_all(path, ignored);
    }
};

void put_le(std::ofstream& out, std::uint64_t value, int bytes) {
    // Writes the low `bytes` bytes, least significant first: 0x1234 with 2 bytes gives 0x34, then
    // 0x12.
    for (int i = 0; i < bytes; ++i) out.put(static_cast<char>((value >> (8 * i)) & 0xff));
}

} // namespace

const std::filesystem::path& fixture_dir() {
    // A function-local static is made on the first call and destroyed at exit, which deletes the
    // folder and every fixture in it.
    static TempDir dir;
    return dir.path;
}

bool run_tool(const std::string& command, std::string& failure) {
    const std::string bounded = "cd '" + fixture_dir().string() + "' && timeout 60 " + command + " >/dev/null 2>&1";
    const int status = std::system(bounded.c_str());
    if (status == 0) return true;
    // 127 is the shell's code for a command it cannot find; death by a signal is reported as -1.
    const int code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    failure =
        "command failed (exit " + std::to_string(code) + (code == 127 ? ", tool not installed" : "") + "): " + command;
    return false;
}

std::filesystem::path write_wav(const std::string& name, const WavSpec& wav, std::int16_t (*sample)(std::uint64_t)) {
    const std::filesystem::path path = fixture_dir() / name;
    // Two bytes per sample per channel: 64,000 mono frames give 128,000 bytes.
    const std::uint64_t data_bytes = wav.frames * wav.channels * 2;
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write("RIFF", 4);
    // The RIFF size excludes its own 8-byte tag and length, so it is the 44-byte header less 8,
    // plus the data.
    put_le(out, 36 + data_bytes, 4);
    out.write("WAVEfmt ", 8);
    put_le(out, 16, 4);
    put_le(out, 1, 2); // integer PCM
    put_le(out, wav.channels, 2);
    put_le(out, wav.rate, 4);
    put_le(out, static_cast<std::uint64_t>(wav.rate) * wav.channels * 2, 4);
    put_le(out, wav.channels * 2u, 2);
    put_le(out, 16, 2);
    out.write("data", 4);
    put_le(out, data_bytes, 4);
    const std::uint64_t dense = std::min(wav.frames, wav.dense_frames);
    for (std::uint64_t i = 0; i < dense; ++i) {
        // The cast to uint16 keeps the two's-complement bit pattern for put_le.
        const auto value = static_cast<std::uint16_t>(sample(i));
        for (std::uint16_t c = 0; c < wav.channels; ++c) put_le(out, value, 2);
    }
    out.close();
    // The rest is a hole of zero samples.
    std::filesystem::resize_file(path, 44 + data_bytes);
    return path;
}

float mean_square(std::span<const float> samples) {
    double sum = 0;
    for (float s : samples) sum += static_cast<double>(s) * s;
    // Empty input gives 0 rather than dividing by zero.
    return samples.empty() ? 0.0f : static_cast<float>(sum / static_cast<double>(samples.size()));
}

RecordedRun run_file(const std::filesystem::path& path, const RunOptions& options) {
    RecordedRun run;
    std::atomic<bool> own_cancel{false};
    std::atomic<bool>& cancel = options.cancel != nullptr ? *options.cancel : own_cancel;
    const speech::WindowTranscriber transcribe = [&](std::span<const float> samples) -> platform::Result<std::string> {
        run.utterances.emplace_back(samples.begin(), samples.end());
        // Compared after emplace_back, so size is the 1-based number of the current utterance; the
        // default 0 never matches.
        if (run.utterances.size() == options.cancel_at_utterance) cancel.store(true);
        return "u" + std::to_string(run.utterances.size());
    };
    speech::ProgressReporter progress;
    if (options.with_progress) progress = [&](double seconds) { run.progress.push_back(seconds); };
    run.transcript = speech::transcribe_file_with(path, cancel, progress, transcribe);
    return run;
}

} // namespace speech_test
