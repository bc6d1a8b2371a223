// Full transcription of a file as a "speech.transcribe" request does it (load and verify the
// model once, with its one digest, then decode, segment and transcribe each window), for
// comparing with whisper-cli, which also loads the model on every run. The model's digest is
// given on the command line, as production has it built in, so nothing else reads the file.
// Usage: speech_audio_transcribe_bench [benchmark flags] MODEL SHA256 THREADS FILE...
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>

#include <speech_runtime/file_pipeline.hpp>
#include <speech_runtime/recognizer.hpp>

namespace {

void transcribe(benchmark::State& state, const speech::ModelSpec& model_spec, const std::filesystem::path& model_path,
                int threads, const std::filesystem::path& path) {
    std::atomic<bool> cancel{false};
    double seconds = 0;
    double load_ms = 0;
    int windows = 0;
    std::string text;
    for (auto _ : state) {
        const auto started = std::chrono::steady_clock::now();
        const auto model = speech::load_speech_model(model_path, model_spec);
        if (!model) {
            state.SkipWithError(model.error().c_str());
            return;
        }
        load_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
        windows = 0;
        // What transcribe_audio_file does, with each window counted.
        const auto result = speech::transcribe_file_with(
            path, cancel, [&](double processed) { seconds = processed; },
            [&](std::span<const float> samples) -> platform::Result<std::string> {
                ++windows;
                auto window = speech::transcribe_window(*model->context, threads, samples, "en", cancel);
                if (!window) return platform::fail(window.error());
                return std::move(*window);
            });
        if (!result) {
            state.SkipWithError(result.error().c_str());
            return;
        }
        text = *result;
    }
    state.counters["audio_s"] = seconds;
    state.counters["load_ms"] = load_ms;
    state.counters["windows"] = windows;
    state.SetLabel(std::to_string(windows) + " windows");
}

} // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (argc < 5) {
        std::fprintf(stderr, "usage: %s [benchmark flags] MODEL SHA256 THREADS FILE...\n", argv[0]);
        return 2;
    }
    const std::filesystem::path model_path = argv[1];
    std::error_code error;
    const auto size = std::filesystem::file_size(model_path, error);
    if (error) {
        std::fprintf(stderr, "cannot read %s\n", argv[1]);
        return 1;
    }
    const speech::ModelSpec model_spec{model_path.filename().string(), size, argv[2], 51865, true};
    const int threads = std::stoi(argv[3]);
    for (int i = 4; i < argc; ++i) {
        const std::filesystem::path path = argv[i];
        benchmark::RegisterBenchmark(("transcribe/" + path.filename().string()).c_str(),
                                     [&model_spec, model_path, threads, path](benchmark::State& state) {
                                         transcribe(state, model_spec, model_path, threads, path);
                                     })
            ->Unit(benchmark::kMillisecond)
            ->UseRealTime()
            ->Iterations(1);
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
