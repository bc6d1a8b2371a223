// The parallel embedder writes, byte for byte, what the single-threaded path writes: the same
// blob (streams in key order of their first file, shared by identical files) and the same table.
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/file_bytes.hpp"

namespace {

namespace fs = std::filesystem;

using test_support::file_bytes;

void write_bytes(const fs::path& path, const std::string& bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
}

int run_embedder(const std::vector<std::string>& args) {
    std::string command = EMBED_ASSETS_TOOL;
    for (const auto& arg : args) command += " '" + arg + "'";
    const int status = std::system(command.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class EmbedAssets : public ::testing::Test {
protected:
    void SetUp() override {
        root_ = fs::temp_directory_path() / ("nalvo-embed-" + std::to_string(::getpid()));
        fs::remove_all(root_);
        std::mt19937 random(7);
        auto noise = [&](std::size_t n) {
            std::string bytes(n, '\0');
            for (auto& c : bytes) c = static_cast<char>(random());
            return bytes;
        };
        std::string script;
        for (int i = 0; script.size() < 120'000; ++i)
            script += "export const v" + std::to_string(i) + " = " + std::to_string(i * 7919 % 1013) + ";\n";
        const auto image = noise(200'000);
        // Sizes that differ, so the largest-first order of the threads is not the key order;
        // duplicates in different folders, an empty file and a name that needs escaping.
        write_bytes(www() / "index.html", "<!doctype html><title>t</title>");
        write_bytes(www() / "assets/app.js", script);
        write_bytes(www() / "assets/copy-of-app.js", script);
        write_bytes(www() / "img/a.png", image);
        write_bytes(www() / "img/z/a-again.png", image);
        write_bytes(www() / "img/b.webp", noise(90'000));
        write_bytes(www() / "empty.txt", "");
        write_bytes(www() / "fonts/name \"quoted\".woff2", noise(5'000));
        for (int i = 0; i < 12; ++i)
            write_bytes(www() / "chunks" / ("c" + std::to_string(i) + ".js"), script.substr(0, 1000 * (i + 1)));
    }
    void TearDown() override { fs::remove_all(root_); }

    fs::path www() const { return root_ / "www"; }
    fs::path out(const std::string& name) const { return root_ / name; }

    fs::path root_;
};

// With 64 KiB blocks the image and the script are kept in blocks (4 and 2, the last of each short).
TEST_F(EmbedAssets, OutputIsTheSameForAnyNumberOfThreads) {
    ASSERT_EQ(run_embedder({"--jobs", "1", "--block-size", "65536", www().string(), "t", out("one").string()}), 0);
    const auto blob = file_bytes(out("one") / "blob.bin");
    const auto table = file_bytes(out("one") / "table.cpp");
    ASSERT_FALSE(blob.empty());
    // 20 keys, 18 distinct contents (the duplicated script and image share their streams).
    EXPECT_NE(table.find("kSlots"), std::string::npos);
    EXPECT_NE(
        table.find("(kEntries, 20), kSlots, nalvo_assets_blob_t, 18, std::span<const AssetBlock>(kBlocks, 6), 65536u"),
        std::string::npos)
        << table.substr(table.size() - 300);
    for (const std::vector<std::string>& jobs : {std::vector<std::string>{"--jobs", "4"}, {"--jobs", "64"}, {}}) {
        const auto name = "jobs" + (jobs.empty() ? std::string("-default") : jobs[1]);
        std::vector<std::string> args = jobs;
        args.insert(args.end(), {"--block-size", "65536", www().string(), "t", out(name).string()});
        ASSERT_EQ(run_embedder(args), 0) << name;
        EXPECT_TRUE(file_bytes(out(name) / "blob.bin") == blob) << name;
        EXPECT_EQ(file_bytes(out(name) / "table.cpp"), table) << name;
    }
}

TEST_F(EmbedAssets, RefusesAJobCountOrBlockSizeOfZero) {
    EXPECT_NE(run_embedder({"--jobs", "0", www().string(), "t", out("zero").string()}), 0);
    EXPECT_NE(run_embedder({"--block-size", "0", www().string(), "t", out("zero").string()}), 0);
}

} // namespace
