// Clipboard work at the sizes the limits allow, each case beside what the machine does with
// the same bytes without the shell: a copy for the HTML, dd conv=fsync for a staged file,
// zlib, libdeflate and ImageMagick for the PNG encoding.
#include <benchmark/benchmark.h>

#include <libdeflate.h>
#include <png.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <platform/url.hpp>

#include "clipboard/base64.hpp"
#include "clipboard/deflate_rules.hpp"
#include "clipboard/image_codec.hpp"
#include "clipboard/png_reader.hpp"
#include "clipboard/transfer.hpp"
#include "support/shell_fixture.hpp"

namespace {

using platform::Json;

// A photo-like image: smooth gradients with some noise, so PNG compression has real work.
std::string photo_pixels(std::uint32_t width, std::uint32_t height) {
    std::string pixels(std::size_t(width) * height * 4, '\0');
    std::uint32_t noise = 12345;
    for (std::size_t i = 0; i < pixels.size(); ++i) {
        noise = noise * 1664525 + 1013904223;
        pixels[i] = static_cast<char>((i / 4 % width + (noise >> 28)) & 0xFF);
    }
    return pixels;
}

struct PngOut {
    std::string bytes;
};

void png_out(png_structp png, png_bytep data, png_size_t length) {
    static_cast<PngOut*>(png_get_io_ptr(png))->bytes.append(reinterpret_cast<const char*>(data), length);
}
void png_no_flush(png_structp) {}

// libpng with zlib at the given level and filters: the input of the image cases (zlib level 1
// with the Sub filter, as the shell encoded it before, so every build decodes the same file)
// and the zlib anchors.
std::string libpng_encode(const std::string& rgba, std::uint32_t width, std::uint32_t height, int level, int filters) {
    PngOut out;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    if (setjmp(png_jmpbuf(png))) std::abort();
    png_set_write_fn(png, &out, png_out, png_no_flush);
    png_set_compression_level(png, level);
    png_set_filter(png, PNG_FILTER_TYPE_BASE, filters);
    png_set_IHDR(png, info, width, height, 8, PNG_COLOR_TYPE_RGB_ALPHA, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    for (std::uint32_t y = 0; y < height; ++y)
        png_write_row(png, reinterpret_cast<png_const_bytep>(rgba.data()) + std::size_t(y) * width * 4);
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    return std::move(out.bytes);
}

const std::string& photo_png(std::uint32_t side) {
    static std::map<std::uint32_t, std::string> cache;
    auto& png = cache[side];
    if (png.empty()) png = libpng_encode(photo_pixels(side, side), side, side, 1, PNG_FILTER_SUB);
    return png;
}

void BM_DecodeImageToPng(benchmark::State& state) {
    auto side = static_cast<std::uint32_t>(state.range(0));
    const std::string& png = photo_png(side);
    std::size_t out = 0;
    for (auto _ : state) {
        auto encoded = nalvo::clipboard::decode_image_to_png(png);
        if (!encoded) state.SkipWithError(encoded.error().c_str());
        else out = encoded->size();
    }
    state.SetBytesProcessed(std::int64_t(state.iterations()) * side * side * 4);
    state.counters["png_bytes"] = double(out);
    state.counters["input_bytes"] = double(png.size());
}
BENCHMARK(BM_DecodeImageToPng)->Arg(512)->Arg(2048)->Unit(benchmark::kMillisecond);

// The halves of the case above: the input's decoding and the shell's encoding.
void BM_DecodePhoto(benchmark::State& state) {
    const std::string& png = photo_png(2048);
    for (auto _ : state) benchmark::DoNotOptimize(nalvo::clipboard::decode_image(png));
    state.SetBytesProcessed(std::int64_t(state.iterations()) * 2048 * 2048 * 4);
}
BENCHMARK(BM_DecodePhoto)->Unit(benchmark::kMillisecond);

void BM_EncodePhoto(benchmark::State& state) {
    nalvo::clipboard::DecodedImage image{2048, 2048, 4, 8, photo_pixels(2048, 2048)};
    std::size_t out = 0;
    for (auto _ : state) out = nalvo::clipboard::encode_png(image)->size();
    state.SetBytesProcessed(std::int64_t(state.iterations()) * 2048 * 2048 * 4);
    state.counters["png_bytes"] = double(out);
}
BENCHMARK(BM_EncodePhoto)->Unit(benchmark::kMillisecond);

// A screen shot's kind of pixels: flat panels, and lines of text from a few dozen glyphs, which
// repeat at every distance; a photo's repetition is none of that.
std::string screen_pixels(std::uint32_t width, std::uint32_t height) {
    std::string pixels(std::size_t(width) * height * 4, '\0');
    std::uint32_t noise = 777;
    auto next = [&] { return noise = noise * 1664525 + 1013904223; };
    std::vector<std::array<std::uint8_t, 8 * 12>> glyphs(48);
    for (auto& glyph : glyphs)
        for (auto& level : glyph) level = std::array<std::uint8_t, 4>{0, 0, 96, 255}[next() >> 30];
    for (std::uint32_t y = 0; y < height; ++y)
        for (std::uint32_t x = 0; x < width; ++x) {
            char* px = pixels.data() + (std::size_t(y) * width + x) * 4;
            const bool sidebar = x < width / 5, header = y < 48;
            std::uint8_t r = sidebar  ? 0x2B
                             : header ? 0x3C
                                      : 0xFA,
                         g = sidebar  ? 0x2D
                             : header ? 0x6E
                                      : 0xFA,
                         b = sidebar  ? 0x31
                             : header ? 0xC8
                                      : 0xF7;
            px[0] = char(r), px[1] = char(g), px[2] = char(b), px[3] = char(0xFF);
        }
    // Text: lines 18 pixels apart, words of glyphs with spaces, ink blended over the panel.
    for (std::uint32_t line = 60; line + 12 < height; line += 18)
        for (std::uint32_t x = width / 5 + 16; x + 8 < width - 16; x += 8) {
            if (next() >> 29 == 0) continue;  // a space
            const auto& glyph = glyphs[(next() >> 8) % glyphs.size()];
            for (std::uint32_t gy = 0; gy < 12; ++gy)
                for (std::uint32_t gx = 0; gx < 8; ++gx) {
                    char* px = pixels.data() + (std::size_t(line + gy) * width + x + gx) * 4;
                    for (int c = 0; c < 3; ++c)
                        px[c] = char(std::uint8_t(px[c]) * (255 - glyph[gy * 8 + gx]) / 255 +
                                     0x20 * glyph[gy * 8 + gx] / 255);
                }
        }
    return pixels;
}

// The shell's encoding of a 1920 × 1080 screen shot beside libpng's at zlib level 1 (Sub), the
// encoder before, and at level 6 (every filter): a second table row for the choice.
void BM_EncodeScreen(benchmark::State& state) {
    const std::string pixels = screen_pixels(1920, 1080);
    nalvo::clipboard::DecodedImage image{1920, 1080, 4, 8, pixels};
    std::size_t out = 0;
    for (auto _ : state) {
        if (state.range(0) == 0) out = nalvo::clipboard::encode_png(image)->size();
        else
            out = libpng_encode(pixels, 1920, 1080, int(state.range(0)),
                                state.range(0) == 6 ? PNG_ALL_FILTERS : PNG_FILTER_SUB)
                      .size();
    }
    state.SetBytesProcessed(std::int64_t(state.iterations()) * 1920 * 1080 * 4);
    state.counters["png_bytes"] = double(out);
}
BENCHMARK(BM_EncodeScreen)->Arg(0)->Arg(1)->Arg(6)->Unit(benchmark::kMillisecond);

// Reading PNG files as the clipboard does (the fast reader, libpng for what it leaves) beside
// libpng alone, on the same files: the photo (libpng's level 1, Sub), the screen shot as libpng
// writes it at its defaults (level 6, every filter), and as the shell's own writer does.
const std::string& decode_case(int which) {
    static std::map<int, std::string> files;
    auto& png = files[which];
    if (!png.empty()) return png;
    if (which == 0) png = photo_png(2048);
    else if (which == 1) png = libpng_encode(screen_pixels(1920, 1080), 1920, 1080, 6, PNG_ALL_FILTERS);
    else png = *nalvo::clipboard::encode_png({1920, 1080, 4, 8, screen_pixels(1920, 1080)});
    return png;
}

void BM_DecodePng(benchmark::State& state) {
    const std::string& png = decode_case(int(state.range(0)));
    const bool alone = state.range(1) != 0;
    std::uint32_t pixels = 0;
    for (auto _ : state) {
        auto image =
            alone ? nalvo::clipboard::testing::decode_png_with_libpng(png) : nalvo::clipboard::decode_image(png);
        if (!image) state.SkipWithError(image.error().c_str());
        else pixels = image->width * image->height;
    }
    state.SetBytesProcessed(std::int64_t(state.iterations()) * pixels * 4);
    state.counters["input_bytes"] = double(png.size());
}
BENCHMARK(BM_DecodePng)
    ->ArgNames({"file", "libpng_alone"})
    ->ArgsProduct({{0, 1, 2}, {0, 1}})
    ->Unit(benchmark::kMillisecond)
    ->MeasureProcessCPUTime()
    ->UseRealTime();

// The two halves of the fast reader's work on each file's zlib stream, one after the other on
// one thread: libdeflate's inflation (0) and the reading of the stream by zlib's rules (1),
// which runs beside it.
void BM_InflateParts(benchmark::State& state) {
    const std::string& png = decode_case(int(state.range(0)));
    std::string stream;
    std::uint32_t width = 0, height = 0;
    for (std::size_t at = 8; at + 12 <= png.size();) {
        const auto* p = reinterpret_cast<const unsigned char*>(png.data() + at);
        const std::uint32_t length = std::uint32_t(p[0]) << 24 | p[1] << 16 | p[2] << 8 | p[3];
        if (png.compare(at + 4, 4, "IHDR") == 0) {
            width = std::uint32_t(p[8]) << 24 | p[9] << 16 | p[10] << 8 | p[11];
            height = std::uint32_t(p[12]) << 24 | p[13] << 16 | p[14] << 8 | p[15];
        }
        if (png.compare(at + 4, 4, "IDAT") == 0) stream.append(png, at + 8, length);
        at += 12 + length;
    }
    const std::size_t size = std::size_t(height) * (std::size_t(width) * 4 + 1);
    std::string out(size, '\0');
    libdeflate_decompressor* inflater = libdeflate_alloc_decompressor();
    for (auto _ : state) {
        if (state.range(1) == 0) {
            std::size_t produced = 0;
            if (libdeflate_zlib_decompress(inflater, stream.data(), stream.size(), out.data(), size, &produced) !=
                LIBDEFLATE_SUCCESS)
                state.SkipWithError("libdeflate refused the stream");
        } else if (!nalvo::clipboard::zlib_takes(stream, size)) {
            state.SkipWithError("zlib's rules refused the stream");
        }
    }
    libdeflate_free_decompressor(inflater);
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(size));
}
BENCHMARK(BM_InflateParts)
    ->ArgNames({"file", "zlib_rules"})
    ->ArgsProduct({{0, 1, 2}, {0, 1}})
    ->Unit(benchmark::kMillisecond);

// Anchors for the encoding, on the same pixels: libpng over zlib at level 1 (Sub filter) and at
// its defaults (level 6, every filter tried per row).
void BM_AnchorLibpngZlib(benchmark::State& state) {
    std::string pixels = photo_pixels(2048, 2048);
    const int level = int(state.range(0));
    const int filters = level == 6 ? PNG_ALL_FILTERS : PNG_FILTER_SUB;
    std::size_t out = 0;
    for (auto _ : state) out = libpng_encode(pixels, 2048, 2048, level, filters).size();
    state.SetBytesProcessed(std::int64_t(state.iterations()) * 2048 * 2048 * 4);
    state.counters["png_bytes"] = double(out);
}
BENCHMARK(BM_AnchorLibpngZlib)->Arg(1)->Arg(6)->Unit(benchmark::kMillisecond);

// libdeflate's zlib stream of the Sub-filtered rows: the deflate alone, no PNG around it.
void BM_AnchorLibdeflate(benchmark::State& state) {
    std::string pixels = photo_pixels(2048, 2048);
    const std::size_t stride = 2048 * 4;
    std::string filtered((stride + 1) * 2048, '\0');
    for (std::size_t y = 0; y < 2048; ++y) {
        char* row = filtered.data() + y * (stride + 1);
        const char* source = pixels.data() + y * stride;
        row[0] = 1;
        for (std::size_t x = 0; x < stride; ++x) row[1 + x] = char(source[x] - (x >= 4 ? source[x - 4] : 0));
    }
    auto* compressor = libdeflate_alloc_compressor(int(state.range(0)));
    std::string out(libdeflate_zlib_compress_bound(compressor, filtered.size()), '\0');
    std::size_t size = 0;
    for (auto _ : state)
        size = libdeflate_zlib_compress(compressor, filtered.data(), filtered.size(), out.data(), out.size());
    libdeflate_free_compressor(compressor);
    state.SetBytesProcessed(std::int64_t(state.iterations()) * 2048 * 2048 * 4);
    state.counters["png_bytes"] = double(size);
}
BENCHMARK(BM_AnchorLibdeflate)->Arg(1)->Arg(6)->Unit(benchmark::kMillisecond);

struct TempDir {
    std::filesystem::path path = nalvo::testing::make_temp_dir("nalvo-bench-clipboard-");
    ~TempDir() {
        std::error_code error;
        std::filesystem::remove_all(path, error);
    }
};

void write_file(const std::filesystem::path& path, std::string_view bytes) {
    std::ofstream(path, std::ios::binary).write(bytes.data(), std::streamsize(bytes.size()));
}

// ImageMagick's convert from raw RGBA at zlib level 1 with the Sub filter (quality 11), a whole
// process per image.
void BM_AnchorImageMagick(benchmark::State& state) {
    TempDir dir;
    write_file(dir.path / "photo.rgba", photo_pixels(2048, 2048));
    std::string command = "convert -size 2048x2048 -depth 8 rgba:" + (dir.path / "photo.rgba").string() +
                          " -quality 11 png:" + (dir.path / "photo.png").string();
    for (auto _ : state)
        if (std::system(command.c_str()) != 0) state.SkipWithError("convert failed");
    state.SetBytesProcessed(std::int64_t(state.iterations()) * 2048 * 2048 * 4);
    state.counters["png_bytes"] = double(std::filesystem::file_size(dir.path / "photo.png"));
}
BENCHMARK(BM_AnchorImageMagick)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Base64Decode(benchmark::State& state) {
    std::string text = platform::base64_encode(std::string(std::size_t(state.range(0)), 'x'));
    for (auto _ : state) benchmark::DoNotOptimize(nalvo::clipboard::base64_decode(text));
    state.SetBytesProcessed(std::int64_t(state.iterations()) * state.range(0));
}
// 16 MiB is the decoding inside the 16 MiB file's write below.
BENCHMARK(BM_Base64Decode)->Arg(16 << 20)->Arg(64 << 20)->Unit(benchmark::kMillisecond);

// The same bytes as the 16 MiB file below: not compressible, as most files are not.
std::string file_bytes(std::size_t size) {
    std::string bytes(size, '\0');
    std::uint64_t state = 0x9E3779B97F4A7C15;
    for (auto& c : bytes) {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        c = static_cast<char>(state);
    }
    return bytes;
}

Json file_payload(const std::string& bytes, bool image) {
    Json content{{"items",
                  {{{"text", "t"},
                    {"files",
                     {{{"name", "f.bin"},
                       {"mimeType", image ? "image/png" : "application/octet-stream"},
                       {"base64", platform::base64_encode(bytes)}}}}}}}};
    return Json{{"content", content}};
}

// The command's argument arrives moved, as the transport hands it over; the copy made here
// for each round is not timed.
template <class Body>
void timed_rounds(benchmark::State& state, const Json& payload, Body body) {
    for (auto _ : state) {
        state.PauseTiming();
        Json copy = payload;
        state.ResumeTiming();
        body(std::move(copy));
    }
}

// clipboard_write of one file of the given size (an image when asked), then clipboard_read
// of the staged file list, through the command layer.
void BM_WriteThenRead(benchmark::State& state) {
    nalvo::testing::ShellFixture shell;
    shell.start();
    std::string bytes = state.range(1) ? photo_png(2048) : file_bytes(std::size_t(state.range(0)));
    timed_rounds(state, file_payload(bytes, state.range(1) != 0), [&](Json payload) {
        auto written = shell.desktop().invoke("main", "clipboard_write", std::move(payload), std::chrono::seconds(60));
        auto read = shell.desktop().invoke("main", "clipboard_read", Json::object(), std::chrono::seconds(60));
        if (nalvo::testing::is_error(written) || nalvo::testing::is_error(read)) state.SkipWithError("command failed");
    });
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(bytes.size()));
}
BENCHMARK(BM_WriteThenRead)
    ->Args({16 << 20, 0})
    ->Args({0, 1})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3)
    ->UseRealTime();

// clipboard_write alone of a 16 MiB file: decoded, staged whole and synced.
void BM_WriteFile(benchmark::State& state) {
    nalvo::testing::ShellFixture shell;
    shell.start();
    std::string bytes = file_bytes(std::size_t(state.range(0)));
    timed_rounds(state, file_payload(bytes, false), [&](Json payload) {
        auto written = shell.desktop().invoke("main", "clipboard_write", std::move(payload), std::chrono::seconds(60));
        if (nalvo::testing::is_error(written)) state.SkipWithError(nalvo::testing::error_text(written).c_str());
    });
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(bytes.size()));
}
BENCHMARK(BM_WriteFile)->Arg(16 << 20)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

// Its anchor: dd writing the same bytes to a new file on the same disk and syncing it.
void BM_AnchorDdFsync(benchmark::State& state) {
    TempDir dir;
    write_file(dir.path / "source", file_bytes(std::size_t(state.range(0))));
    int round = 0;
    for (auto _ : state) {
        std::string command = "dd if=" + (dir.path / "source").string() +
                              " of=" + (dir.path / ("copy-" + std::to_string(round++))).string() +
                              " bs=16M conv=fsync status=none";
        if (std::system(command.c_str()) != 0) state.SkipWithError("dd failed");
    }
    state.SetBytesProcessed(std::int64_t(state.iterations()) * state.range(0));
}
BENCHMARK(BM_AnchorDdFsync)->Arg(16 << 20)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

// clipboard_write of 50 MiB of HTML as the given number of items: the join should cost about
// the same however the total is split.
void BM_WriteHtmlItems(benchmark::State& state) {
    nalvo::testing::ShellFixture shell;
    shell.start();
    const auto items = std::size_t(state.range(0));
    const std::size_t total = 100 * (512 << 10);
    Json list = Json::array();
    for (std::size_t i = 0; i < items; ++i) list.push_back({{"html", std::string(total / items, 'h')}});
    timed_rounds(state, Json{{"content", Json{{"items", list}}}}, [&](Json payload) {
        auto written = shell.desktop().invoke("main", "clipboard_write", std::move(payload), std::chrono::seconds(120));
        if (nalvo::testing::is_error(written)) state.SkipWithError("command failed");
    });
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(total));
}
BENCHMARK(BM_WriteHtmlItems)->Arg(1)->Arg(100)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

// Its anchor: one copy of the same 50 MiB into new memory.
void BM_AnchorCopyHtml(benchmark::State& state) {
    const std::string html(100 * (512 << 10), 'h');
    for (auto _ : state) {
        std::string copy(html);
        benchmark::DoNotOptimize(copy.data());
    }
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(html.size()));
}
BENCHMARK(BM_AnchorCopyHtml)->Unit(benchmark::kMillisecond)->UseRealTime();

// The resident set in bytes, or its peak since the last reset.
std::int64_t status_bytes(const char* key) {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.starts_with(key)) return std::strtoll(line.c_str() + std::strlen(key), nullptr, 10) * 1024;
    return -1;
}

void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

// clipboard_write of a transfer at the size limit (256 MiB as compact JSON) of HTML, text, the
// application's own content, or text with one character beyond ASCII. The peak counts all the
// process holds above what it held before the argument was made, the argument included, as a
// multiple of the JSON's size.
void BM_WritePeakMemory(benchmark::State& state) {
    // The last: text that is ASCII but for its first character.
    static const char* kKeys[] = {"html", "text", "nalvos", "text"};
    const std::string key = kKeys[state.range(0)];
    for (auto _ : state) {
        nalvo::testing::ShellFixture shell;
        shell.start();
        std::int64_t before = status_bytes("VmRSS:");
        // The value's length that makes the transfer's JSON exactly as long as the limit.
        nalvo::clipboard::Transfer sized;
        sized.items.emplace_back();
        if (key == "nalvos") sized.nalvos = "";
        else if (key == "text") sized.items[0].text = "";
        else sized.items[0].html = "";
        const std::size_t empty = platform::dump_json(nalvo::clipboard::to_json(sized)).size();
        std::string value(nalvo::clipboard::kMaxTransferJson - empty, 'v');
        if (state.range(0) == 3) value.replace(0, 2, "\u00e9");
        Json content{{"items", {Json::object()}}};
        if (key == "nalvos") content["nalvos"] = std::move(value);
        else content["items"][0][key] = std::move(value);
        Json payload{{"content", std::move(content)}};
        reset_peak();
        auto written = shell.desktop().invoke("main", "clipboard_write", std::move(payload), std::chrono::seconds(120));
        if (nalvo::testing::is_error(written)) state.SkipWithError(nalvo::testing::error_text(written).c_str());
        double peak = double(status_bytes("VmHWM:") - before);
        state.counters["peak_MiB"] = peak / (1 << 20);
        state.counters["peak_x_json"] = peak / double(nalvo::clipboard::kMaxTransferJson);
    }
}
BENCHMARK(BM_WritePeakMemory)->DenseRange(0, 3)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
