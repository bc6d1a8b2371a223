#pragma once
// A whole file read in one call: a stream iterator takes it a byte a call, which in the
// unoptimised test builds was most of some tests' time (a model file of a few MiB).
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

namespace test_support {

// The file's bytes, or empty when it cannot be read.
inline std::string file_bytes(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    if (!in) return {};
    std::string bytes(static_cast<std::size_t>(in.tellg()), '\0');
    in.seekg(0);
    in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    bytes.resize(static_cast<std::size_t>(in.gcount()));
    return bytes;
}

// The same, for fixtures that must be there.
inline std::string fixture_bytes(const std::filesystem::path& path) {
    if (!std::ifstream(path, std::ios::binary)) throw std::runtime_error("cannot read " + path.string());
    return file_bytes(path);
}

} // namespace test_support
