// How long the minisign check and a whole package download take for packages of real sizes.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>

#include <platform/updater.hpp>

#include "updates/feed.hpp"

namespace {

using namespace nalvo::test;

// Creates a unique temporary folder with mkdtemp, which rewrites the XXXXXX in place, and a signer
// using it; the destructor removes the folder.
struct Setup {
    std::filesystem::path dir;
    std::unique_ptr<TestSigner> signer;
    Setup() {
        std::string pattern = "/tmp/nalvo-bench-updates-XXXXXX";
        dir = mkdtemp(pattern.data());
        signer = std::make_unique<TestSigner>(dir);
    }
    ~Setup() { std::filesystem::remove_all(dir); }
};

Setup& setup() {
    // One instance shared by both benchmarks, created on first call and destroyed at program exit.
    static Setup instance;
    return instance;
}

Bytes package_of(std::size_t size) {
    Bytes bytes(size);
    // Bytes derived from the index by multiplication and a shift, so the package is not one
    // repeated value.
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(i * 2654435761u >> 24);
    return bytes;
}

void BM_VerifyPrehashed(benchmark::State& state) {
    // range(0) is in MiB: 16 << 20 bytes for Arg 16.
    auto package = package_of(static_cast<std::size_t>(state.range(0)) << 20);
    // Key and signature are decoded before the loop, so only verify_minisign is timed.
    auto key = *platform::decode_base64(setup().signer->public_key_base64());
    auto signature = *platform::decode_base64(setup().signer->sign(package));
    for (auto _ : state) {
        auto verified = platform::verify_minisign(key, signature, package);
        if (!verified) state.SkipWithError(verified.error().c_str());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(package.size()));
}
BENCHMARK(BM_VerifyPrehashed)->Arg(1)->Arg(16)->Arg(64)->Unit(benchmark::kMillisecond);

void BM_DownloadAndVerify(benchmark::State& state) {
    auto package = package_of(static_cast<std::size_t>(state.range(0)) << 20);
    FeedServer feed;
    auto signature = setup().signer->sign(package);
    feed.configure({.package = package});
    platform::UpdaterOptions options;
    options.config.endpoints = {feed.url("/stable/latest.json")};
    options.config.pubkey = setup().signer->public_key_base64();
    options.current_version = "1.0.10";
    // Lets the updater accept an endpoint using plain HTTP.
    options.allow_plain_http = true;
    auto service = *platform::make_updater_service(options);
    // The record points at the feed's /package and carries the package's signature.
    platform::UpdateRecord record{"1.0.11", std::nullopt, platform::Json::object(), feed.url("/package"), signature};
    std::uint64_t reports = 0;
    for (auto _ : state) {
        // A new updater with a 120 s limit is built each iteration, and its build time is inside
        // the timing.
        auto updater = *service->build(std::chrono::seconds(120));
        auto bytes = updater->download(record, [&](std::size_t, std::optional<std::uint64_t>) { ++reports; });
        if (!bytes) state.SkipWithError(bytes.error().c_str());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(package.size()));
    // kAvgIterations divides the total progress reports by the iteration count, giving reports per
    // download.
    state.counters["chunks"] = benchmark::Counter(static_cast<double>(reports), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_DownloadAndVerify)->Arg(16)->Arg(64)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
