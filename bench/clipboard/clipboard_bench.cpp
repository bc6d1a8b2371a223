#include <benchmark/benchmark.h>

#include <platform/url.hpp>

#include "clipboard/base64.hpp"
#include "clipboard/image_codec.hpp"
#include "support/shell_fixture.hpp"

namespace {

using platform::Json;

// A photo-like image: smooth gradients with some noise, so PNG compression has real work.
std::string photo_png(std::uint32_t width, std::uint32_t height) {
    nalvo::clipboard::DecodedImage image{width, height, 4, 8, std::string(std::size_t(width) * height * 4, '\0')};
    std::uint32_t noise = 12345;
    for (std::size_t i = 0; i < image.pixels.size(); ++i) {
        noise = noise * 1664525 + 1013904223;
        image.pixels[i] = static_cast<char>((i / 4 % width + (noise >> 28)) & 0xFF);
    }
    return *nalvo::clipboard::encode_png(image);
}

void BM_DecodeImageToPng(benchmark::State& state) {
    auto side = static_cast<std::uint32_t>(state.range(0));
    std::string png = photo_png(side, side);
    for (auto _ : state) benchmark::DoNotOptimize(nalvo::clipboard::decode_image_to_png(png));
    state.SetBytesProcessed(std::int64_t(state.iterations()) * side * side * 4);
}
BENCHMARK(BM_DecodeImageToPng)->Arg(512)->Arg(2048)->Unit(benchmark::kMillisecond);

void BM_Base64Decode(benchmark::State& state) {
    std::string text = platform::base64_encode(std::string(std::size_t(state.range(0)), 'x'));
    for (auto _ : state) benchmark::DoNotOptimize(nalvo::clipboard::base64_decode(text));
    state.SetBytesProcessed(std::int64_t(state.iterations()) * state.range(0));
}
BENCHMARK(BM_Base64Decode)->Arg(64 << 20)->Unit(benchmark::kMillisecond);

// clipboard_write of one file of the given size (an image when asked), then clipboard_read
// of the staged file list, through the command layer.
void BM_WriteThenRead(benchmark::State& state) {
    nalvo::testing::ShellFixture shell;
    shell.start();
    std::string bytes = state.range(1) ? photo_png(2048, 2048) : std::string(std::size_t(state.range(0)), 'x');
    Json content{{"items",
                  {{{"text", "t"},
                    {"files",
                     {{{"name", "f.bin"},
                       {"mimeType", state.range(1) ? "image/png" : "application/octet-stream"},
                       {"base64", platform::base64_encode(bytes)}}}}}}}};
    Json payload{{"content", content}};
    for (auto _ : state) {
        auto written = shell.desktop().invoke("main", "clipboard_write", payload, std::chrono::seconds(60));
        auto read = shell.desktop().invoke("main", "clipboard_read", Json::object(), std::chrono::seconds(60));
        if (nalvo::testing::is_error(written) || nalvo::testing::is_error(read)) state.SkipWithError("command failed");
    }
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(bytes.size()));
}
BENCHMARK(BM_WriteThenRead)
    ->Args({16 << 20, 0})
    ->Args({0, 1})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3)
    ->UseRealTime();

// clipboard_write of 50 MiB of HTML as the given number of items: the join should cost about
// the same however the total is split.
void BM_WriteHtmlItems(benchmark::State& state) {
    nalvo::testing::ShellFixture shell;
    shell.start();
    const auto items = std::size_t(state.range(0));
    const std::size_t total = 100 * (512 << 10);
    Json list = Json::array();
    for (std::size_t i = 0; i < items; ++i) list.push_back({{"html", std::string(total / items, 'h')}});
    Json payload{{"content", Json{{"items", list}}}};
    for (auto _ : state) {
        auto written = shell.desktop().invoke("main", "clipboard_write", payload, std::chrono::seconds(120));
        if (nalvo::testing::is_error(written)) state.SkipWithError("command failed");
    }
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(total));
}
BENCHMARK(BM_WriteHtmlItems)->Arg(1)->Arg(100)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
