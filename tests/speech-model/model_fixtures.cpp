/*
 * Helpers for the model tests. They locate fixture models under NALVO_TEST_MODELS, read and write
 * raw bytes, and hash files with the runtime's own sha256_file_hex. spec_of builds a ModelSpec
 * from a file's actual name, size and digest, so a fixture passes its own check. ScratchDir
 * creates a temporary directory and removes it, with its contents, when destroyed.
 */
#include "model_fixtures.hpp"

#include "support/file_bytes.hpp"
#include <fstream>
#include <iterator>
#include <random>
#include <stdexcept>

namespace speech_test {

std::filesystem::path model_file(const std::string& name) { return std::filesystem::path(NALVO_TEST_MODELS) / name; }

std::string read_bytes(const std::filesystem::path& path) { return test_support::fixture_bytes(path); }

void write_bytes(const std::filesystem::path& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // Throws so that a failed write stops the test instead of leaving a file that only looks
    // written.
    if (!out) throw std::runtime_error("cannot write " + path.string());
}

std::string sha256_hex(const std::filesystem::path& path) {
    auto digest = speech::sha256_file_hex(path);
    if (!digest) throw std::runtime_error("cannot hash " + path.string());
    return *digest;
}

speech::ModelSpec spec_of(const std::filesystem::path& path) {
    return speech::ModelSpec{path.filename().string(), std::filesystem::file_size(path), sha256_hex(path), 51865, true};
}

ScratchDir::ScratchDir() {
    std::random_device seed;
    // A random suffix keeps separate ScratchDir instances from sharing one directory.
    path_ = std::filesystem::temp_directory_path() / ("nalvo-speech-model-" + std::to_string(seed()));
    std::filesystem::create_directories(path_);
}

ScratchDir::~ScratchDir() {
    std::error_code ignored;
    // The error_code overload keeps the destructor from throwing if removal fails.
    std::filesystem::remove_all(path_, ignored);
}

} // namespace speech_test
