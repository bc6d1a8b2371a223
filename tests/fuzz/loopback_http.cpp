// The sign-in server's request parsing, fed as the server reads: the bytes arrive in pieces
// and every piece is parsed with all that came before it.
#include <algorithm>
#include <cctype>
#include <string_view>

#include "auth_server/loopback_http.hpp"
#include "fuzz_support.hpp"

using nalvo::auth::ParsedRequest;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    // The first byte sets the read size; small limits so that every refusal is reachable.
    const std::size_t piece = 1 + data[0] % 64;
    auto rest = nalvo::fuzz::bytes_of(data + 1, size - 1);
    nalvo::auth::LoopbackLimits limits;
    limits.max_head = 512;
    limits.max_body = 256;
    std::string received;
    while (!rest.empty()) {
        auto chunk = rest.substr(0, piece);
        rest.remove_prefix(chunk.size());
        received.append(chunk);
        auto parsed = nalvo::auth::parse_request(received, limits);
        if (parsed.kind == ParsedRequest::Kind::refused) {
            if (parsed.status < 400 || parsed.status > 599) nalvo::fuzz::broken("a refusal without an error status");
            return 0;
        }
        if (parsed.kind == ParsedRequest::Kind::complete) {
            if (parsed.body.size() > limits.max_body) nalvo::fuzz::broken("an impossible request");
            // What every reader reads alike: tokens for the method and the header names, visible
            // ASCII for the target, no control but HTAB in a value, and no transfer coding.
            auto byte = [](char c) { return static_cast<unsigned char>(c); };
            auto token = [&](const std::string& text) {
                return !text.empty() && std::ranges::all_of(text, [&](char c) {
                    return std::isalnum(byte(c)) || std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string::npos;
                });
            };
            if (!token(parsed.method)) nalvo::fuzz::broken("a method that is not a token");
            if (parsed.target.empty() ||
                !std::ranges::all_of(parsed.target, [&](char c) { return byte(c) > 0x20 && byte(c) < 0x7f; }))
                nalvo::fuzz::broken("a target beyond visible ASCII");
            for (const auto& header : parsed.headers) {
                if (!token(header.name)) nalvo::fuzz::broken("a header name that is not a token");
                if (std::ranges::any_of(header.value,
                                        [&](char c) { return c != '\t' && (byte(c) < 0x20 || byte(c) == 0x7f); }))
                    nalvo::fuzz::broken("a control in a header value");
                if (header.name == "transfer-encoding") nalvo::fuzz::broken("a transfer coding taken");
            }
            return 0;
        }
    }
    return 0;
}
