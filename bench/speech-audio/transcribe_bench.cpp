// Full transcription of a file with a model, as whisper-cli would do it, for comparing the two.
// Usage: speech_audio_transcribe_bench [benchmark flags] MODEL THREADS FILE...
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdio>
#include <string>

#include <speech_runtime/file_transcription.hpp>

#include "../../tests/speech-model/model_fixtures.hpp"

namespace {

void transcribe(benchmark::State& state, const speech::LoadedSpeechModel& model, int threads, const std::filesystem::path& path) {
    std::atomic<bool> cancel{false};
    double seconds = 0;
    std::string text;
    for (auto _ : state) {
        const auto result = speech::transcribe_audio_file(*model.context, threads, path, "en", cancel,
                                                          [&](double processed) { seconds = processed; });
        if (!result) {
            state.SkipWithError(result.error().c_str());
            return;
        }
        text = *result;
    }
    state.counters["audio_s"] = seconds;
    state.counters["x_realtime"] = benchmark::Counter(seconds * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
    state.SetLabel(std::to_string(text.size()) + " bytes of text");
}

} // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (argc < 4) {
        std::fprintf(stderr, "usage: %s [benchmark flags] MODEL THREADS FILE...\n", argv[0]);
        return 2;
    }
    const std::filesystem::path model_path = argv[1];
    const int threads = std::stoi(argv[2]);
    auto loaded = speech::load_speech_model(model_path, speech_test::spec_of(model_path));
    if (!loaded) {
        std::fprintf(stderr, "cannot load %s: %s\n", argv[1], loaded.error().c_str());
        return 1;
    }
    const speech::LoadedSpeechModel model = std::move(*loaded);
    for (int i = 3; i < argc; ++i) {
        const std::filesystem::path path = argv[i];
        benchmark::RegisterBenchmark(("transcribe/" + path.filename().string()).c_str(),
                                     [&model, threads, path](benchmark::State& state) { transcribe(state, model, threads, path); })
            ->Unit(benchmark::kMillisecond)
            ->UseRealTime()
            ->Iterations(1);
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
