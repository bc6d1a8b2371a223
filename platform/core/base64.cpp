#include <platform/url.hpp>

#include <array>
#include <bit>
#include <cstdint>
#include <cstring>

#include "huge_pages.hpp"

namespace platform {

namespace {

constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr std::array<int, 256> kValues = [] {
    std::array<int, 256> values{};
    values.fill(-1);
    for (std::size_t i = 0; i < kAlphabet.size(); ++i)
        values[static_cast<unsigned char>(kAlphabet[i])] = static_cast<int>(i);
    return values;
}();

std::string symbol_error(const char* what, unsigned char byte, std::size_t offset) {
    return std::string(what) + std::to_string(byte) + ", offset " + std::to_string(offset) + ".";
}

// One table per place in a group of four symbols: the symbol's six bits where that place puts
// them in the group's 24, or kBad for a byte outside the alphabet ("=" included).
constexpr std::uint32_t kBad = 1u << 24;

constexpr std::array<std::uint32_t, 256> placed(int shift) {
    std::array<std::uint32_t, 256> table{};
    for (std::size_t byte = 0; byte < 256; ++byte)
        table[byte] = kValues[byte] < 0 ? kBad : static_cast<std::uint32_t>(kValues[byte]) << shift;
    return table;
}

constexpr auto kFirst = placed(18), kSecond = placed(12), kThird = placed(6), kFourth = placed(0);

// Every check in the documented order, so that each refusal names what it always named.
Result<std::string> decode_checked(std::string_view text) {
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

} // namespace

// Whole groups through the tables, the faults of all of them seen at once at the end; any
// doubt (a fault, padding out of place, bits left over) goes to the checked decoder, which
// finds and names the first fault as it always did.
Result<std::string> base64_decode(std::string_view text) {
    if (text.empty() || text.size() % 4 != 0) return decode_checked(text);
    const auto* in = reinterpret_cast<const unsigned char*>(text.data());
    std::size_t groups = text.size() / 4;
    bool clean = true;
    std::string out;
    out.resize_and_overwrite(groups * 3, [&](char* buffer, std::size_t) -> std::size_t {
        prefer_huge_pages(buffer, groups * 3);
        std::uint32_t faults = 0;
        char* at = buffer;
        auto put = [](char* to, std::uint32_t bits) {
            if constexpr (std::endian::native == std::endian::little) {
                // Four bytes stored at once; the fourth is the next group's, written over later.
                auto word = __builtin_bswap32(bits << 8);
                std::memcpy(to, &word, 4);
            } else {
                to[0] = static_cast<char>(bits >> 16);
                to[1] = static_cast<char>(bits >> 8);
                to[2] = static_cast<char>(bits);
            }
        };
        std::size_t group = 0;
        // Two groups at a time, so that the lookups of one overlap the other's.
        for (; group + 2 < groups; group += 2, in += 8, at += 6) {
            std::uint32_t a = kFirst[in[0]] | kSecond[in[1]] | kThird[in[2]] | kFourth[in[3]];
            std::uint32_t b = kFirst[in[4]] | kSecond[in[5]] | kThird[in[6]] | kFourth[in[7]];
            faults |= a | b;
            put(at, a);
            put(at + 3, b);
        }
        for (; group + 1 < groups; ++group, in += 4, at += 3) {
            std::uint32_t bits = kFirst[in[0]] | kSecond[in[1]] | kThird[in[2]] | kFourth[in[3]];
            faults |= bits;
            put(at, bits);
        }
        // The last group: four symbols, three and "=", or two and "==".
        std::uint32_t bits = kFirst[in[0]] | kSecond[in[1]];
        std::size_t bytes = 1;
        std::uint32_t unused = 0xFFFF;
        if (in[3] != '=') {
            bits |= kThird[in[2]] | kFourth[in[3]];
            bytes = 3, unused = 0;
        } else if (in[2] != '=') {
            bits |= kThird[in[2]];
            bytes = 2, unused = 0xFF;
        }
        if (((faults | bits) & kBad) || (bits & unused)) {
            clean = false;
            return 0;
        }
        for (std::size_t i = 0; i < bytes; ++i) at[i] = static_cast<char>(bits >> (16 - 8 * i));
        return static_cast<std::size_t>(at - buffer) + bytes;
    });
    if (!clean) return decode_checked(text);
    return out;
}

namespace {

// The two symbols of every 12 bits: a group of three bytes is two lookups and two stores.
constexpr auto kPairs = [] {
    std::array<std::array<char, 2>, 4096> pairs{};
    for (std::size_t bits = 0; bits < pairs.size(); ++bits) pairs[bits] = {kAlphabet[bits >> 6], kAlphabet[bits & 63]};
    return pairs;
}();

} // namespace

std::string base64_encode(std::string_view bytes) {
    std::string out;
    const std::size_t groups = bytes.size() / 3, rest = bytes.size() % 3;
    const std::size_t length = (groups + (rest ? 1 : 0)) * 4;
    // The length is ours: this library's resize_and_overwrite hands the operation the capacity.
    out.resize_and_overwrite(length, [&](char* buffer, std::size_t) {
        prefer_huge_pages(buffer, length);
        const auto* in = reinterpret_cast<const unsigned char*>(bytes.data());
        char* at = buffer;
        for (std::size_t group = 0; group < groups; ++group, in += 3, at += 4) {
            std::uint32_t bits = std::uint32_t(in[0]) << 16 | std::uint32_t(in[1]) << 8 | in[2];
            std::memcpy(at, kPairs[bits >> 12].data(), 2);
            std::memcpy(at + 2, kPairs[bits & 0xFFF].data(), 2);
        }
        if (rest) {
            std::uint32_t bits = std::uint32_t(in[0]) << 16 | (rest == 2 ? std::uint32_t(in[1]) << 8 : 0);
            std::memcpy(at, kPairs[bits >> 12].data(), 2);
            at[2] = rest == 2 ? kAlphabet[(bits >> 6) & 63] : '=';
            at[3] = '=';
        }
        return length;
    });
    return out;
}

} // namespace platform
