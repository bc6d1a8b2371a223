#include <platform/url.hpp>

#include <array>

namespace platform {

namespace {

constexpr std::array<int, 256> kValues = [] {
    std::array<int, 256> values{};
    values.fill(-1);
    constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (std::size_t i = 0; i < alphabet.size(); ++i)
        values[static_cast<unsigned char>(alphabet[i])] = static_cast<int>(i);
    return values;
}();

std::string symbol_error(const char* what, unsigned char byte, std::size_t offset) {
    return std::string(what) + std::to_string(byte) + ", offset " + std::to_string(offset) + ".";
}

} // namespace

Result<std::string> base64_decode(std::string_view text) {
    // Symbols are checked before the length, so a stray byte is named where it stands.
    std::size_t padding = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        auto byte = static_cast<unsigned char>(text[i]);
        if (byte == '=') {
            ++padding;
            continue;
        }
        if (kValues[byte] < 0) return fail(symbol_error("Invalid symbol ", byte, i));
        if (padding > 0) return fail(symbol_error("Invalid symbol ", byte, i));
    }
    if (text.size() % 4 != 0) return fail("Invalid input length: " + std::to_string(text.size()));
    if (padding > 2) return fail("Invalid padding");
    std::size_t data = text.size() - padding;
    auto value = [&](std::size_t i) { return static_cast<unsigned>(kValues[static_cast<unsigned char>(text[i])]); };
    std::string out(data * 6 / 8, '\0');
    std::size_t at = 0, i = 0;
    for (; i + 4 <= data; i += 4) {
        unsigned v = (value(i) << 18) | (value(i + 1) << 12) | (value(i + 2) << 6) | value(i + 3);
        out[at++] = static_cast<char>(v >> 16);
        out[at++] = static_cast<char>(v >> 8);
        out[at++] = static_cast<char>(v);
    }
    unsigned accumulator = 0;
    int bits = 0;
    for (; i < data; ++i) {
        accumulator = (accumulator << 6) | value(i);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out[at++] = static_cast<char>((accumulator >> bits) & 0xFF);
        }
    }
    // The bits left over in the last symbol carry no data and must be zero.
    if (bits > 0 && (accumulator & ((1u << bits) - 1)) != 0) {
        std::size_t last = data - 1;
        return fail(symbol_error("Invalid last symbol ", static_cast<unsigned char>(text[last]), last));
    }
    return out;
}

} // namespace platform
