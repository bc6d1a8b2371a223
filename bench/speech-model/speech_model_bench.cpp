// speech_model_bench: verification, loading and transcribe_window on a base-sized model.
#include <cmath>

#include <benchmark/benchmark.h>

#include <speech_runtime/recognizer.hpp>

namespace {

// Size and digest are read from the same file the benchmarks load, so the spec describes that
// file.
speech::ModelSpec bench_spec() {
    return speech::ModelSpec{"base-q5_1.bin", std::filesystem::file_size(NALVO_BENCH_MODEL),
                             speech::sha256_file_hex(NALVO_BENCH_MODEL).value_or("")};
}

const speech::ModelSpec& model_spec() {
    // A static local is built once on first use, so the file is hashed a single time.
    static const speech::ModelSpec s = bench_spec();
    return s;
}

void BM_VerifySpeechModel(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(speech::verify_speech_model(NALVO_BENCH_MODEL, model_spec()));
    // Bytes processed are iterations times the model file's size, giving hashing throughput.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * model_spec().size));
}
BENCHMARK(BM_VerifySpeechModel)->Unit(benchmark::kMillisecond);

void BM_LoadSpeechModel(benchmark::State& state) {
    for (auto _ : state) {
        auto loaded = speech::load_speech_model(NALVO_BENCH_MODEL, model_spec());
        if (!loaded) state.SkipWithError(loaded.error().c_str());
        benchmark::DoNotOptimize(loaded);
    }
}
BENCHMARK(BM_LoadSpeechModel)->Unit(benchmark::kMillisecond);

// One window of the given length in seconds on the given thread count.
void BM_TranscribeWindow(benchmark::State& state) {
    // Static, so the model is loaded once for all six argument pairs.
    static const auto loaded = speech::load_speech_model(NALVO_BENCH_MODEL, model_spec());
    if (!loaded) {
        state.SkipWithError(loaded.error().c_str());
        return;
    }
    // range(0) seconds at 16000 samples per second: 3 s gives 48000 samples and 26 s gives 416000.
    std::vector<float> samples(static_cast<std::size_t>(state.range(0)) * 16000);
    // A sine of amplitude 0.1 in place of recorded audio.
    for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = 0.1f * std::sin(static_cast<float>(i) * 0.05f);
    std::atomic<bool> cancel{false};
    for (auto _ : state) {
        auto text =
            speech::transcribe_window(*loaded->context, static_cast<int>(state.range(1)), samples, "en", cancel);
        if (!text) state.SkipWithError(text.error().c_str());
        benchmark::DoNotOptimize(text);
    }
}
// ArgsProduct gives six runs: window lengths 3 and 26 s, each on 1, 2 and 4 threads.
BENCHMARK(BM_TranscribeWindow)->ArgsProduct({{3, 26}, {1, 2, 4}})->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
