// Decode, mono mix, resample and segment a file without recognition, in seconds of audio per
// second. Usage: speech_audio_pipeline_bench [benchmark flags] FILE...
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <string>

#include <speech_runtime/file_pipeline.hpp>

namespace {

// The window callback only counts calls and returns empty text, so no recognizer runs and the time
// covers the pipeline alone.
void transcribe_without_model(benchmark::State& state, const std::filesystem::path& path) {
    std::atomic<bool> cancel{false};
    double seconds = 0;
    std::size_t utterances = 0;
    const speech::WindowTranscriber transcribe = [&](std::span<const float> samples) -> platform::Result<std::string> {
        benchmark::DoNotOptimize(samples.data());
        ++utterances;
        return std::string();
    };
    // Keeps the last reported value, used below as the file's length in audio seconds.
    const speech::ProgressReporter progress = [&](double processed) { seconds = processed; };
    for (auto _ : state) {
        const auto result = speech::transcribe_file_with(path, cancel, progress, transcribe);
        if (!result) {
            state.SkipWithError(result.error().c_str());
            return;
        }
    }
    state.counters["audio_s"] = seconds;
    // Windows are counted over all iterations, so dividing by the iteration count gives the count
    // for one run.
    state.counters["utterances"] = static_cast<double>(utterances) / static_cast<double>(state.iterations());
    // Audio seconds handled per second of wall time: the real-time factor.
    state.counters["x_realtime"] =
        benchmark::Counter(seconds * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

} // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    // Checked after Initialize, which removes the benchmark flags it recognises, so the remaining
    // arguments are files.
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s [benchmark flags] FILE...\n", argv[0]);
        return 2;
    }
    for (int i = 1; i < argc; ++i) {
        const std::filesystem::path path = argv[i];
        // One benchmark per file, named after the file name; the path is captured by value so it
        // outlives this loop.
        benchmark::RegisterBenchmark(("pipeline/" + path.filename().string()).c_str(),
                                     [path](benchmark::State& state) { transcribe_without_model(state, path); })
            ->Unit(benchmark::kMillisecond)
            ->UseRealTime();
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
