#pragma once
// The messages between the media source in a window's web process and the shell's media server.
// Header-only: the source is built without the platform library, into a module that the engine
// loads into its web processes.
//
// On one connection, after the client's secret, requests follow one at a time, each answered
// before the next is read (integers little-endian):
//   open  'O' u32 length, the media's address          -> u8 status, u64 size
//   read  'R' u64 offset, u32 count (at most kMaxRead)  -> u8 status, u32 n, n bytes (n < count only at the end)
// A read needs an open before it; an open replaces the asset a previous one opened.
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace platform::linux_desktop::media {

// The hex text of the per-run secret, sent first.
inline constexpr std::size_t kSecretSize = 32;
inline constexpr std::uint32_t kMaxAddress = 8192;
inline constexpr std::uint32_t kMaxRead = 1u << 20;

enum class Status : std::uint8_t { ok = 0, not_found = 1, unreadable = 2, refused = 3 };

struct Open {
    std::string address;
};
struct Read {
    std::uint64_t offset;
    std::uint32_t count;
};
struct Malformed {};
using Request = std::variant<Open, Read, Malformed>;

inline void put_le(std::string& out, std::uint64_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) out += static_cast<char>((value >> (8 * i)) & 0xff);
}

inline std::uint64_t get_le(std::string_view in, std::size_t at, int bytes) {
    std::uint64_t value = 0;
    for (int i = 0; i < bytes; ++i) value |= std::uint64_t(static_cast<unsigned char>(in[at + i])) << (8 * i);
    return value;
}

inline std::string encode_open(std::string_view address) {
    std::string out = "O";
    put_le(out, address.size(), 4);
    out += address;
    return out;
}

inline std::string encode_read(std::uint64_t offset, std::uint32_t count) {
    std::string out = "R";
    put_le(out, offset, 8);
    put_le(out, count, 4);
    return out;
}

// The first request in `in` and the bytes it took; none while it is still incomplete. A request
// that can never be valid (an unknown kind, an address or a read over its limit) is Malformed,
// and the connection is dropped.
struct Parsed {
    Request request;
    std::size_t used;
};
inline std::optional<Parsed> parse_request(std::string_view in) {
    if (in.empty()) return std::nullopt;
    if (in[0] == 'O') {
        if (in.size() < 5) return std::nullopt;
        auto length = get_le(in, 1, 4);
        if (length == 0 || length > kMaxAddress) return Parsed{Malformed{}, in.size()};
        if (in.size() < 5 + length) return std::nullopt;
        return Parsed{Open{std::string(in.substr(5, length))}, 5 + length};
    }
    if (in[0] == 'R') {
        if (in.size() < 13) return std::nullopt;
        auto count = static_cast<std::uint32_t>(get_le(in, 9, 4));
        if (count == 0 || count > kMaxRead) return Parsed{Malformed{}, in.size()};
        return Parsed{Read{get_le(in, 1, 8), count}, 13};
    }
    return Parsed{Malformed{}, in.size()};
}

// The longest request a client sends, so a server never holds more of one.
inline constexpr std::size_t kMaxRequest = 5 + kMaxAddress;

} // namespace platform::linux_desktop::media
