// Minisign public key and signature files as a feed or a release build brings them. The input
// is the key file, a NUL, the signature file, a NUL, and the signed message.
#include <platform/updater.hpp>

#include "fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto rest = nalvo::fuzz::bytes_of(data, size);
    auto take = [&rest] {
        auto end = rest.find('\0');
        auto part = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
        return part;
    };
    auto key = take();
    auto signature = take();
    std::span<const std::uint8_t> message(reinterpret_cast<const std::uint8_t*>(rest.data()), rest.size());
    (void)platform::check_minisign_public_key(key);
    (void)platform::verify_minisign(key, signature, message);
    (void)platform::decode_base64(signature);
    return 0;
}
