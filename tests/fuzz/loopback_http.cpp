// The sign-in server's request parsing, fed as the server reads: the bytes arrive in pieces
// and every piece is parsed with all that came before it.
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
            if (parsed.method.empty() || parsed.body.size() > limits.max_body)
                nalvo::fuzz::broken("an impossible request");
            // What another reader could split into more lines than this one saw.
            auto splittable = [](const std::string& text) { return text.find('\n') != std::string::npos; };
            if (splittable(parsed.method) || splittable(parsed.target))
                nalvo::fuzz::broken("a request line holding another line");
            for (const auto& header : parsed.headers)
                if (header.name.find_first_of(" \t\r\n") != std::string::npos || splittable(header.value))
                    nalvo::fuzz::broken("a header holding another line");
            return 0;
        }
    }
    return 0;
}
