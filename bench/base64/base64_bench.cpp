// The shell's strict Base64 decoder beside table decoders of the same text: GLib's (which
// skips what it does not know) and OpenSSL's block decoder (which checks only the alphabet),
// and a copy of the decoded bytes as the memory's own pace; then the shell's encoder beside
// GLib's and OpenSSL's. The text is 64 MiB decoded, the size of a large clipboard file.
//   base64_bench [runs]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <string>

#include <glib.h>
#include <openssl/evp.h>

#include <platform/url.hpp>

namespace {

double best_seconds(int runs, const std::function<bool()>& body) {
    double best = 1e30;
    for (int i = 0; i < runs; ++i) {
        auto start = std::chrono::steady_clock::now();
        if (!body()) return -1;
        best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    return best;
}

} // namespace

int main(int argc, char** argv) {
    int runs = argc > 1 ? std::atoi(argv[1]) : 5;
    std::string bytes(64u << 20, '\0');
    std::mt19937 random(7);
    for (auto& byte : bytes) byte = static_cast<char>(random());
    // One byte short of whole groups of three, so that the text ends in padding.
    bytes.resize(bytes.size() - 2);
    std::string text = platform::base64_encode(bytes);

    // Each decoder's output is checked once, outside the time taken.
    auto ours_once = platform::base64_decode(text);
    gsize glib_size = 0;
    guchar* glib_once = g_base64_decode(text.c_str(), &glib_size);
    std::string block(text.size() / 4 * 3, '\0');
    int block_size =
        EVP_DecodeBlock(reinterpret_cast<unsigned char*>(block.data()),
                        reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
    bool right = ours_once && *ours_once == bytes && glib_size == bytes.size() &&
                 std::memcmp(glib_once, bytes.data(), bytes.size()) == 0 && block_size == int(block.size()) &&
                 std::memcmp(block.data(), bytes.data(), bytes.size()) == 0;
    g_free(glib_once);
    if (!right) {
        std::fprintf(stderr, "a decoder did not give the bytes back\n");
        return 1;
    }

    // The shell's and GLib's allocate their output, as a caller meets them; OpenSSL's writes
    // into a buffer the caller holds.
    auto ours = best_seconds(runs, [&] { return platform::base64_decode(text).has_value(); });
    auto glib = best_seconds(runs, [&] {
        gsize size = 0;
        g_free(g_base64_decode(text.c_str(), &size));
        return size == bytes.size();
    });
    auto openssl = best_seconds(runs, [&] {
        return EVP_DecodeBlock(reinterpret_cast<unsigned char*>(block.data()),
                               reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size())) > 0;
    });
    // As the others allocate theirs: a new buffer for every call.
    auto openssl_new = best_seconds(runs, [&] {
        std::unique_ptr<unsigned char[]> out(new unsigned char[text.size() / 4 * 3]);
        return EVP_DecodeBlock(out.get(), reinterpret_cast<const unsigned char*>(text.data()),
                               static_cast<int>(text.size())) > 0;
    });
    // Encoders: each output checked once against ours, outside the time taken.
    gchar* glib_text = g_base64_encode(reinterpret_cast<const guchar*>(bytes.data()), bytes.size());
    std::string encoded(text.size() + 1, '\0');
    int encoded_size =
        EVP_EncodeBlock(reinterpret_cast<unsigned char*>(encoded.data()),
                        reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
    bool same = text == glib_text && encoded_size == int(text.size()) &&
                std::memcmp(encoded.data(), text.data(), text.size()) == 0;
    g_free(glib_text);
    if (!same) {
        std::fprintf(stderr, "the encoders do not agree\n");
        return 1;
    }
    auto ours_encode = best_seconds(runs, [&] { return platform::base64_encode(bytes).size() == text.size(); });
    auto glib_encode = best_seconds(runs, [&] {
        gchar* out = g_base64_encode(reinterpret_cast<const guchar*>(bytes.data()), bytes.size());
        bool whole = out[text.size() - 1] != 0;
        g_free(out);
        return whole;
    });
    auto openssl_encode = best_seconds(runs, [&] {
        std::unique_ptr<unsigned char[]> out(new unsigned char[text.size() + 1]);
        return EVP_EncodeBlock(out.get(), reinterpret_cast<const unsigned char*>(bytes.data()),
                               static_cast<int>(bytes.size())) == int(text.size());
    });

    std::string copy(bytes.size(), '\0');
    auto copied = best_seconds(runs, [&] {
        std::memcpy(copy.data(), bytes.data(), bytes.size());
        return copy.back() == bytes.back();
    });

    auto rate = [&](double seconds) { return bytes.size() / seconds / 1e9; };
    std::printf("best of %d runs, %.1f MB decoded from %.1f MB of text, GB/s of decoded bytes\n", runs,
                bytes.size() / 1e6, text.size() / 1e6);
    std::printf("strict (the shell's)     %6.2f GB/s  (goal >= 1: %s)\n", rate(ours),
                rate(ours) >= 1 ? "ok" : "MISSED");
    std::printf("GLib g_base64_decode     %6.2f GB/s\n", rate(glib));
    std::printf("OpenSSL EVP_DecodeBlock  %6.2f GB/s into a buffer it is given again, %.2f GB/s into a new one\n",
                rate(openssl), rate(openssl_new));
    std::printf("memcpy of the output     %6.2f GB/s\n", rate(copied));
    std::printf("encoding the same bytes, GB/s of bytes encoded, each into a new buffer\n");
    std::printf("the shell's              %6.2f GB/s\n", rate(ours_encode));
    std::printf("GLib g_base64_encode     %6.2f GB/s\n", rate(glib_encode));
    std::printf("OpenSSL EVP_EncodeBlock  %6.2f GB/s\n", rate(openssl_encode));
}
