/*
 * Checks whether a page request names a known native method and measures the request's compact
 * JSON text without serializing it. native_request_length counts the fixed wrapper and the two
 * string literals, then passes what is left of the limit to json_length. json_length walks the
 * arguments with an explicit stack and stops once the limit is passed. Strings are measured by
 * json_string_length's escape rules, other scalars by scalar_length, and floats by rebuilding the
 * shortest round-trip layout.
 */
#include "native_bridge/validation.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <vector>

namespace nalvo::native {

namespace {

// Lookup is a linear scan of this table; a method absent here is not native.
constexpr std::string_view kMethods[] = {
    "qa.environment",
    "qa.selected",
    "auth.signInWithApple",
    "drag.start",
    "clipboard.read",
    "login.status",
    "login.set",
    "capture.upload",
    "capture.asset",
    "capture.roster",
    "capture.openRequests",
    "capture.file",
    "capture.fileInfo",
    "capture.snapshot",
    "capture.identity",
    "capture.ack",
    "capture.pending",
    "apple.execute",
    "apple.delete",
    "apple.watch",
    "apple.completeSync",
    "apple.capabilities",
    "apple.permission",
    "language.status",
    "language.unload",
    "language.download",
    "language.cancelDownload",
    "language.generate",
    "notifications.sync",
    "notifications.clear",
    "notifications.takeOpen",
    "notifications.test",
    "notifications.permission",
    "notifications.requestPermission",
    "notifications.openSettings",
    "speech.start",
    "speech.stop",
    "speech.status",
    "speech.unload",
    "speech.transcribe",
    "speech.download",
    "speech.cancelDownload",
    "speech.openRecordings",
    "speech.recording",
    "speech.recordingInfo",
    "speech.recordingChunk",
};
// Pins the table at 46 entries, so adding or removing a method also means changing this count.
static_assert(std::size(kMethods) == 46);

// Zero counts as one digit; 12345 gives 5 after four divisions.
std::size_t decimal_digits(std::uint64_t value) {
    std::size_t digits = 1;
    while (value >= 10) {
        value /= 10;
        ++digits;
    }
    return digits;
}

// Floats are written in the shortest form that reads back to the same value: plain decimals
// with a ".0" for whole numbers up to 17 digits, an exponent ("1e21", "1.5e-7") outside that.
std::size_t float_length(double value) {
    if (!std::isfinite(value)) return 4;  // null
    std::size_t sign = std::signbit(value) ? 1 : 0;
    // A negative zero counts as "-0.0", four bytes.
    if (value == 0) return sign + 3;  // "0.0"
    std::array<char, 64> buffer{};
    // With no precision, to_chars gives the shortest digits that read back exactly; 1500 becomes
    // "1.5e+03", two mantissa digits and exponent 3, and atoi below accepts the signed exponent.
    auto [end, error] =
        std::to_chars(buffer.data(), buffer.data() + buffer.size(), std::fabs(value), std::chars_format::scientific);
    if (error != std::errc()) return sign + 3;
    std::string_view text(buffer.data(), static_cast<std::size_t>(end - buffer.data()));
    auto e = text.find('e');
    auto mantissa = text.substr(0, e);
    std::size_t length = static_cast<std::size_t>(
        std::count_if(mantissa.begin(), mantissa.end(), [](char c) { return c >= '0' && c <= '9'; }));
    int exponent = std::atoi(std::string(text.substr(e + 1)).c_str());
    // digits × 10^k with kk = length + k, as the shortest-digit writers count it.
    int kk = exponent + 1;
    int k = kk - static_cast<int>(length);
    auto exponent_length = [](int value) {
        return (value < 0 ? 1 : 0) + decimal_digits(static_cast<std::uint64_t>(std::abs(value)));
    };
    std::size_t body;
    // Traces: 1500 has kk 4 and k 2, giving "1500.0" (6); 1.5 has kk 1, giving "1.5" (3); 0.015
    // has kk -1, giving "0.015" (5); 1e21 has one digit and kk 22, giving "1e21" (4); 1.5e-7 has
    // kk -6, giving "1.5e-7" (6).
    if (k >= 0 && kk <= 16) body = static_cast<std::size_t>(kk) + 2;
    else if (kk > 0 && kk <= 16) body = length + 1;
    else if (kk > -5 && kk <= 0) body = 2 + static_cast<std::size_t>(-kk) + length;
    else if (length == 1) body = 2 + exponent_length(kk - 1);
    else body = length + 2 + exponent_length(kk - 1);
    return sign + body;
}

std::size_t scalar_length(const platform::Json& value) {
    switch (value.type()) {
    case platform::Json::value_t::null: return 4;
    case platform::Json::value_t::boolean: return value.get<bool>() ? 4 : 5;
    case platform::Json::value_t::string: return json_string_length(value.get_ref<const std::string&>());
    case platform::Json::value_t::number_unsigned: return decimal_digits(value.get<std::uint64_t>());
    case platform::Json::value_t::number_integer: {
        auto v = value.get<std::int64_t>();
        // Builds the magnitude as -(v+1)+1 with the final step unsigned, so the most negative
        // int64 yields 2^63 without overflowing a negation.
        auto magnitude = v < 0 ? static_cast<std::uint64_t>(-(v + 1)) + 1 : static_cast<std::uint64_t>(v);
        return (v < 0 ? 1 : 0) + decimal_digits(magnitude);
    }
    case platform::Json::value_t::number_float: return float_length(value.get<double>());
    default: return value.dump().size();  // not produced by the page's JSON
    }
}

} // namespace

bool is_native_method(std::string_view method) {
    return std::find(std::begin(kMethods), std::end(kMethods), method) != std::end(kMethods);
}

// Example: the bytes a, newline, b, 0x01 give 2 + 1 + 2 + 1 + 6 = 12. Bytes at or above 0x80 count
// one each, so UTF-8 text is measured byte for byte.
std::size_t json_string_length(std::string_view text) {
    std::size_t length = 2;
    for (unsigned char c : text) {
        if (c == '"' || c == '\\' || c == '\b' || c == '\f' || c == '\n' || c == '\r' || c == '\t') length += 2;
        else if (c < 0x20) length += 6;
        else length += 1;
    }
    return length;
}

// Containers add their brackets and one comma per element after the first; object members also add
// their key literal and a colon, and values are pushed for later. Example: [1,[2]] counts 3 + 1 +
// 2 + 1 = 7. The loop quits once total exceeds limit, leaving the rest of the stack unvisited.
std::size_t json_length(const platform::Json& value, std::size_t limit) {
    // An explicit stack: the page may nest arrays millions deep within the size limit.
    std::vector<const platform::Json*> stack{&value};
    std::size_t total = 0;
    while (!stack.empty() && total <= limit) {
        const auto* current = stack.back();
        stack.pop_back();
        if (current->is_array()) {
            total += 2 + (current->empty() ? 0 : current->size() - 1);
            for (const auto& element : *current) stack.push_back(&element);
        } else if (current->is_object()) {
            total += 2 + (current->empty() ? 0 : current->size() - 1);
            for (auto it = current->begin(); it != current->end(); ++it) {
                total += json_string_length(it.key()) + 1;
                stack.push_back(&it.value());
            }
        } else {
            total += scalar_length(*current);
        }
    }
    return total;
}

std::size_t native_request_length(std::string_view id, std::string_view method, const platform::Json& args,
                                  std::size_t limit) {
    // {"id":<id>,"method":<method>,"args":<args>}
    std::size_t fixed = 2 + 5 + 1 + 9 + 1 + 7;
    // The fixed 25 bytes are the two braces, "id": (5), a comma, "method": (9), a comma and
    // "args": (7).
    std::size_t head = fixed + json_string_length(id) + json_string_length(method);
    // Returning here keeps limit - head from wrapping below zero when the head alone is already
    // too long.
    if (head > limit) return head;
    return head + json_length(args, limit - head);
}

} // namespace nalvo::native
