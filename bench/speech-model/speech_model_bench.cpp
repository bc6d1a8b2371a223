// speech_model_bench: verification, loading and transcribe_window on a base-sized model.
#include <cmath>
#include <fstream>
#include <iterator>

#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <speech_runtime/recognizer.hpp>

namespace {

speech::ModelSpec bench_spec() {
    std::ifstream in(NALVO_BENCH_MODEL, std::ios::binary);
    const std::string bytes{std::istreambuf_iterator<char>(in), {}};
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
    std::string hex;
    for (unsigned int i = 0; i < length; ++i) {
        static constexpr char kHex[] = "0123456789abcdef";
        hex += kHex[digest[i] >> 4];
        hex += kHex[digest[i] & 15];
    }
    return speech::ModelSpec{"base-q5_1.bin", bytes.size(), hex};
}

const speech::ModelSpec& spec() {
    static const speech::ModelSpec s = bench_spec();
    return s;
}

void BM_VerifySpeechModel(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(speech::verify_speech_model(NALVO_BENCH_MODEL, spec()));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * spec().size));
}
BENCHMARK(BM_VerifySpeechModel)->Unit(benchmark::kMillisecond);

void BM_LoadSpeechModel(benchmark::State& state) {
    for (auto _ : state) {
        auto loaded = speech::load_speech_model(NALVO_BENCH_MODEL, spec());
        if (!loaded) state.SkipWithError(loaded.error().c_str());
        benchmark::DoNotOptimize(loaded);
    }
}
BENCHMARK(BM_LoadSpeechModel)->Unit(benchmark::kMillisecond);

// One window of the given length in seconds on the given thread count.
void BM_TranscribeWindow(benchmark::State& state) {
    static const auto loaded = speech::load_speech_model(NALVO_BENCH_MODEL, spec());
    if (!loaded) {
        state.SkipWithError(loaded.error().c_str());
        return;
    }
    std::vector<float> samples(static_cast<std::size_t>(state.range(0)) * 16000);
    for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = 0.1f * std::sin(static_cast<float>(i) * 0.05f);
    std::atomic<bool> cancel{false};
    for (auto _ : state) {
        auto text = speech::transcribe_window(*loaded->context, static_cast<int>(state.range(1)), samples, "en", cancel);
        if (!text) state.SkipWithError(text.error().c_str());
        benchmark::DoNotOptimize(text);
    }
}
BENCHMARK(BM_TranscribeWindow)->ArgsProduct({{3, 26}, {1, 2, 4}})->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
