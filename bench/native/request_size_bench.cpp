// Counting a request's compact JSON length versus writing the text, for the two shapes that
// come near the limit: one long string (an audio chunk as text) and many small values.
#include <benchmark/benchmark.h>

#include "native_bridge/validation.hpp"

namespace {

using platform::Json;

Json long_string() { return Json{{"chunk", std::string(32u << 20, 'a')}}; }

Json many_values() {
    Json samples = Json::array();
    for (int i = 0; i < 4'000'000; ++i) samples.push_back(i % 2 ? Json(i) : Json(0.25 * i));
    return Json{{"samples", std::move(samples)}};
}

void count(benchmark::State& state, Json args) {
    for (auto _ : state)
        benchmark::DoNotOptimize(nalvo::native::native_request_length("req-1", "speech.transcribe", args));
}

void write(benchmark::State& state, Json args) {
    Json whole = {{"id", "req-1"}, {"method", "speech.transcribe"}, {"args", std::move(args)}};
    for (auto _ : state) benchmark::DoNotOptimize(whole.dump().size());
}

BENCHMARK_CAPTURE(count, long_string, long_string())->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(write, long_string, long_string())->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(count, many_values, many_values())->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(write, many_values, many_values())->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
