// Resolving and decompressing a 1 MiB script asset, against a bare Brotli decode of the
// same stream. The ratio of the two times is the cost of the lookup itself.
#include <benchmark/benchmark.h>

#include <brotli/decode.h>

#include "assets/asset_table.hpp"
#include "context/context.hpp"

namespace nalvo::assets {
const AssetTable& bench_assets();
}

namespace {

void resolve_and_decompress(benchmark::State& state) {
    const auto& table = nalvo::assets::bench_assets();
    for (auto _ : state) {
        auto asset = nalvo::resolve_asset(table, "/assets/app.js");
        benchmark::DoNotOptimize(asset);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * 1048576);
}

void bare_brotli_decode(benchmark::State& state) {
    const auto& table = nalvo::assets::bench_assets();
    const auto* entry = nalvo::assets::find_asset(table, "/assets/app.js");
    for (auto _ : state) {
        std::vector<std::uint8_t> out(entry->size);
        std::size_t size = out.size();
        BrotliDecoderDecompress(entry->compressed, table.blob + entry->offset, &size, out.data());
        benchmark::DoNotOptimize(out);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * 1048576);
}

BENCHMARK(bare_brotli_decode)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(resolve_and_decompress)->Repetitions(5)->ReportAggregatesOnly(true);

} // namespace

BENCHMARK_MAIN();
