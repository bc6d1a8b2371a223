#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include "context/context.hpp"
#include "support/file_bytes.hpp"

namespace nalvo::assets {
const AssetTable& shell_test_assets();
const AssetTable& shell_test_no_index();
const AssetTable& shell_test_blocks();
} // namespace nalvo::assets

namespace {

using nalvo::assets::shell_test_assets;

std::string resolved_key(const nalvo::assets::AssetTable& table, const std::string& path) {
    auto asset = nalvo::resolve_asset(table, path);
    return asset ? asset->key : "<none>";
}

TEST(AssetResolution, FollowsTheCandidateOrder) {
    struct Case {
        const char* path;
        const char* key;
    } cases[] = {
        {"/", "/index.html"},
        {"", "/index.html"},
        {"/index.html", "/index.html"},
        {"/about", "/about.html"},
        {"/about/", "/about.html"},
        {"/about.html", "/about.html"},
        {"/docs/guide", "/docs/guide/index.html"},
        {"/docs/guide/", "/docs/guide/index.html"},
        {"/docs\\guide", "/docs/guide/index.html"},
        {"//docs//guide", "/docs/guide/index.html"},
        {"/%64esktop-release.json", "/desktop-release.json"},
        {"/desktop%2Drelease%2ejson", "/desktop-release.json"},
        {"/space%20name.txt", "/space name.txt"},
        {"/na%C3%AFve.txt", "/naïve.txt"},
        {"/unknown/route", "/index.html"},
        {"/%", "/index.html"},
        {"/%zz", "/index.html"},
        {"/%4", "/index.html"},
        {"/%00", "/index.html"},
        {"/empty.txt", "/empty.txt"},
    };
    for (const auto& c : cases) EXPECT_EQ(resolved_key(shell_test_assets(), c.path), c.key) << "path " << c.path;
}

TEST(AssetResolution, ContentsAndSharedStreams) {
    auto a = nalvo::resolve_asset(shell_test_assets(), "/dup-a.js");
    auto b = nalvo::resolve_asset(shell_test_assets(), "/dup-b.js");
    ASSERT_TRUE(a && b);
    EXPECT_EQ(std::string(a->bytes.begin(), a->bytes.end()), "console.log(\"same\");\n");
    EXPECT_EQ(a->bytes, b->bytes);
    EXPECT_EQ(nalvo::assets::find_asset(shell_test_assets(), "/dup-a.js")->offset,
              nalvo::assets::find_asset(shell_test_assets(), "/dup-b.js")->offset);
    EXPECT_EQ(shell_test_assets().entries.size(), 9u);
    EXPECT_EQ(shell_test_assets().streams, 8u);
    auto empty = nalvo::resolve_asset(shell_test_assets(), "/empty.txt");
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->bytes.empty());
}

TEST(AssetResolution, TableWithoutIndexAnswersNotFound) {
    EXPECT_EQ(resolved_key(nalvo::assets::shell_test_no_index(), "/page"), "/page.html");
    EXPECT_EQ(resolved_key(nalvo::assets::shell_test_no_index(), "/"), "<none>");
    EXPECT_EQ(resolved_key(nalvo::assets::shell_test_no_index(), "/missing"), "<none>");
}

// With 4 KiB blocks: random bytes are kept in stored blocks, random and text halves in blocks of
// both kinds, text that compresses as well in parts in compressed blocks that lie after the other
// files' in the table, and a script that repeats itself across blocks as one stream, read through
// a decoder in order (a range before the last one starts it again). Every range reads the file's
// own bytes, across block boundaries and up to its end.
TEST(AssetResolution, RangesReadTheFilesBytesInEveryLayout) {
    const auto& table = nalvo::assets::shell_test_blocks();
    EXPECT_EQ(table.block_size, 4096u);
    struct Layout {
        const char* key;
        std::uint32_t blocks;
        std::uint32_t stored;
    } layouts[] = {{"/noise.bin", 4, 4}, {"/mixed.bin", 4, 2}, {"/text-blocks.txt", 4, 0}, {"/repeated.txt", 0, 0}};
    struct Range {
        std::uint64_t offset;
        std::size_t length;
    } ranges[] = {{0, 1},       {0, 4096},  {4095, 2},  {100, 9000}, {8191, 4097},
                  {13990, 100}, {0, 30000}, {19999, 5}, {30000, 10}, {5000, 0}};
    nalvo::EmbeddedAssets assets(table);
    for (const auto& layout : layouts) {
        SCOPED_TRACE(layout.key);
        const auto bytes =
            test_support::file_bytes(std::filesystem::path(SHELL_FIXTURES) / "blocks" / (layout.key + 1));
        const std::vector<std::uint8_t> file(bytes.begin(), bytes.end());
        const auto* entry = nalvo::assets::find_asset(table, layout.key);
        ASSERT_TRUE(entry);
        EXPECT_EQ(entry->blocks, layout.blocks);
        std::uint32_t stored = 0;
        for (std::uint32_t i = 0; i < entry->blocks; ++i) stored += table.blocks[entry->first_block + i].stored;
        EXPECT_EQ(stored, layout.stored);
        EXPECT_EQ(nalvo::assets::load_asset(table, layout.key), file);
        auto reader = assets.open(layout.key);
        ASSERT_TRUE(reader);
        EXPECT_EQ(reader->key(), layout.key);
        EXPECT_EQ(reader->size(), file.size());
        // Only a file kept whole is read through a decoder, since it is larger than a block.
        EXPECT_EQ(reader->keeps_decoder(), layout.blocks == 0);
        for (const auto& range : ranges) {
            std::vector<std::uint8_t> out(range.length, 0xee);
            auto read = reader->read(range.offset, out);
            ASSERT_TRUE(read) << range.offset;
            auto expected = range.offset >= file.size() ? 0 : std::min(range.length, file.size() - range.offset);
            ASSERT_EQ(*read, expected) << range.offset;
            EXPECT_TRUE(std::equal(out.begin(), out.begin() + expected, file.begin() + range.offset)) << range.offset;
        }
    }
    // A path that does not name a file opens what the page would be served: index.html.
    auto fallback = assets.open("/missing.webm");
    ASSERT_TRUE(fallback);
    EXPECT_EQ(fallback->key(), "/index.html");
}

// How many pages of [data, data + size) are mapped in this process now (the present bit of each
// page's entry in /proc/self/pagemap): what a process monitor counts as the process's memory.
std::size_t mapped_pages(const unsigned char* data, std::size_t size) {
    const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
    int fd = ::open("/proc/self/pagemap", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return SIZE_MAX;
    std::size_t mapped = 0;
    for (auto at = reinterpret_cast<std::uintptr_t>(data); at < reinterpret_cast<std::uintptr_t>(data) + size;
         at += page) {
        std::uint64_t entry = 0;
        if (::pread(fd, &entry, sizeof entry, static_cast<off_t>(at / page * sizeof entry)) != sizeof entry) break;
        mapped += (entry >> 63) & 1;
    }
    ::close(fd);
    return mapped;
}

// A 64 MiB video kept in stored 1 MiB blocks, mapped from a file as the executable's data is, read
// in a thousand places as a player seeking through it reads, and by reads that begin just before,
// or end just past, each 2 MiB boundary: afterwards none of its pages is left mapped, neither
// those at the edges of each read nor those the kernel mapped around them (the pages about a
// fault, or a whole large folio, depending on the kernel).
TEST(AssetReading, ReadsLetGoOfThePagesTheyMapped) {
    constexpr std::size_t kBlock = 1 << 20, kBlocks = 64, kSize = kBlock * kBlocks;
    auto path = std::filesystem::temp_directory_path() / ("nalvo-blob-" + std::to_string(::getpid()));
    {
        std::vector<unsigned char> bytes(kSize);
        for (std::size_t i = 0; i < kSize; ++i) bytes[i] = static_cast<unsigned char>(i * 7 + (i >> 16));
        std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), kSize);
    }
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    void* map = ::mmap(nullptr, kSize, PROT_READ, MAP_PRIVATE, fd, 0);
    ::close(fd);
    std::filesystem::remove(path);
    ASSERT_NE(map, MAP_FAILED);
    const auto* blob = static_cast<const unsigned char*>(map);
    std::vector<nalvo::assets::AssetBlock> blocks;
    for (std::size_t i = 0; i < kBlocks; ++i) blocks.push_back({i * kBlock, kBlock, true});
    const nalvo::assets::AssetEntry entry{"/video.mp4", 0, kSize, kSize, 0, kBlocks};
    const nalvo::assets::AssetTable table{{&entry, 1}, {}, blob, 1, blocks, kBlock};
    nalvo::assets::EntryReader reader(table, entry);
    std::uint64_t seed = 1;
    std::vector<std::uint8_t> out(256 * 1024 + 123);
    std::vector<std::uint64_t> offsets;
    for (int i = 0; i < 1000; ++i) {
        seed = seed * 6364136223846793005ull + 1442695040888963407ull;
        offsets.push_back((seed >> 20) % (kSize - 1000));
    }
    // Last, and from the end backwards, so that no later read lets go of what one of them left.
    for (std::uint64_t boundary = kSize - (2 << 20); boundary > 0; boundary -= 2 << 20) {
        offsets.push_back(boundary - 50);
        offsets.push_back(boundary - out.size() + 23);
    }
    for (auto offset : offsets) {
        auto read = reader.read(offset, out);
        ASSERT_TRUE(read);
        ASSERT_EQ(*read, std::min<std::size_t>(out.size(), kSize - offset));
        ASSERT_EQ(out[0], static_cast<unsigned char>(offset * 7 + (offset >> 16))) << offset;
    }
    EXPECT_EQ(mapped_pages(blob, kSize), 0u);
    ::munmap(map, kSize);
}

TEST(Capability, AllowsTheBuiltInsToTheShellsWindowsOnly) {
    auto capability = nalvo::shell_capability();
    EXPECT_EQ(capability.commands.size(), 112u);
    struct Case {
        const char* label;
        const char* command;
        bool allowed;
    } cases[] = {
        {"main", "window|show", true},
        {"quick-nalvo", "clipboard|read_text", true},
        {"quick-nalvo-review-A-1", "autostart|enable", true},
        {"quick-nalvo-review-", "event|emit", true},  // the pattern's "*" matches an empty rest
        {"quick-nalvo", "clipboard|write_image", false},
        {"main", "updater|check", false},
        {"main", "updater|download_and_install", false},
        {"main", "window|hide", false},
        {"other", "window|show", false},
        {"Main", "window|show", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(capability.allows(c.label, c.command), c.allowed) << c.label << " " << c.command;
}

TEST(Context, WindowsIdentityAndIcon) {
    auto context = nalvo::generated_context(shell_test_assets());
    ASSERT_TRUE(context) << context.error();
    ASSERT_EQ(context->config.windows.size(), 2u);
    const auto& main = context->config.windows[0];
    const auto& quick = context->config.windows[1];
    EXPECT_EQ(main.label, "main");
    EXPECT_EQ(quick.label, "quick-nalvo");
    EXPECT_EQ(quick.url, "/#/quick-nalvo");
    EXPECT_EQ(quick.title, "Nalvo \u2014 Quick Nalvo");
    EXPECT_FALSE(main.visible || quick.visible || main.decorations || quick.decorations || main.create || quick.create);
    EXPECT_TRUE(quick.transparent && quick.skip_taskbar && !quick.resizable && !quick.focus);
    EXPECT_EQ(main.min_width, 720);
    EXPECT_FALSE(quick.min_width.has_value());
    EXPECT_EQ(context->config.identifier, "com.dorvanel.app.nalvo3.direct");
    EXPECT_EQ(context->config.identifier.size(), 30u);
    EXPECT_EQ(context->config.version, "1.0.10");
    ASSERT_EQ(context->config.updater.endpoints.size(), 1u);
    EXPECT_TRUE(context->config.updater.endpoints[0].starts_with("https://"));
    EXPECT_TRUE(context->config.updater.endpoints[0].ends_with("/stable/latest.json"));
    EXPECT_EQ(context->config.updater.pubkey.size(), 152u);
    ASSERT_TRUE(context->default_window_icon);
    EXPECT_EQ(context->default_window_icon->width, 32u);
    EXPECT_EQ(context->default_window_icon->rgba.size(), 32u * 32u * 4u);
    EXPECT_EQ(context->page_api_scripts.size(), 2u);
}

TEST(Context, IconThatCannotBeReadLeavesNone) {
    EXPECT_FALSE(nalvo::decode_png_icon("not a png"));
    EXPECT_FALSE(nalvo::decode_png_icon(""));
}

TEST(Context, SemanticVersions) {
    for (const char* good : {"1.0.10", "0.0.0", "10.20.30-rc.1", "1.2.3+build.5"})
        EXPECT_TRUE(nalvo::is_semantic_version(good)) << good;
    for (const char* bad : {"1.0", "01.0.0", "1.0.x", "", "1.0.0-", "v1.0.0"})
        EXPECT_FALSE(nalvo::is_semantic_version(bad)) << bad;
}

} // namespace

#include "lib/lib.hpp"

namespace {

platform::Result<platform::Context> failing_context(const nalvo::assets::AssetTable&) {
    return platform::fail("the asset table is damaged");
}

platform::Result<platform::Context> throwing_context(const nalvo::assets::AssetTable&) {
    throw std::runtime_error("out of memory");
}

TEST(ContextThread, BuildsTheContextOnItsOwnThread) {
    auto context = nalvo::build_context_on_thread(nalvo::assets::shell_test_assets());
    EXPECT_EQ(context.config.identifier, "com.dorvanel.app.nalvo3.direct");
}

TEST(ContextThreadDeathTest, AFailedContextEndsTheProcessWith101) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(nalvo::build_context_on_thread(nalvo::assets::shell_test_assets(), failing_context),
                testing::ExitedWithCode(101), "panicked during creation: the asset table is damaged");
    EXPECT_EXIT(nalvo::build_context_on_thread(nalvo::assets::shell_test_assets(), throwing_context),
                testing::ExitedWithCode(101), "panicked during creation: out of memory");
}

} // namespace

#include <pthread.h>

namespace {

std::size_t g_stack_size = 0;

platform::Result<platform::Context> measuring_context(const nalvo::assets::AssetTable& table) {
    pthread_attr_t attributes;
    if (pthread_getattr_np(pthread_self(), &attributes) == 0) {
        pthread_attr_getstacksize(&attributes, &g_stack_size);
        pthread_attr_destroy(&attributes);
    }
    return nalvo::generated_context(table);
}

TEST(ContextThread, HasAnEightMebibyteStack) {
    nalvo::build_context_on_thread(nalvo::assets::shell_test_assets(), measuring_context);
    EXPECT_GE(g_stack_size, 8u << 20);
}

} // namespace
