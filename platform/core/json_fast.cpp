// The fast reader: a count of every container's elements, then one pass that builds each value
// once, in its place, no recursion. It takes exactly the texts the full reader takes without a
// member fault, and builds the same values; every refusal and every repeated key is left to
// the full reader, which reads the text again and names the fault.
#include <algorithm>
#include <bit>
#include <charconv>
#include <clocale>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "json_reader.hpp"

namespace platform::json_reader {

namespace {

using String = Json::string_t;
using Member = Json::object_t::value_type;

// Skips the bytes a string holds as they are: not '"', '\\', a control byte or a byte of a
// multi-byte UTF-8 sequence.
const char* skip_plain(const char* at, const char* end) {
#if defined(__SSE2__)
    const __m128i quote = _mm_set1_epi8('"'), backslash = _mm_set1_epi8('\\'), space = _mm_set1_epi8(0x20);
    while (end - at >= 16) {
        __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
        // A signed comparison: bytes from 0x80 up count as below the space too.
        __m128i stop = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(bytes, quote), _mm_cmpeq_epi8(bytes, backslash)),
                                    _mm_cmplt_epi8(bytes, space));
        if (int mask = _mm_movemask_epi8(stop)) return at + __builtin_ctz(static_cast<unsigned>(mask));
        at += 16;
    }
#endif
    for (; at < end; ++at) {
        auto c = static_cast<unsigned char>(*at);
        if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
    }
    return at;
}

// The length of the well-formed UTF-8 sequence at `at` (its first byte from 0x80 up), or 0.
std::size_t utf8_sequence(const char* at, const char* end) {
    const auto* b = reinterpret_cast<const unsigned char*>(at);
    auto left = end - at;
    auto tail = [&](int i) { return (b[i] & 0xC0) == 0x80; };
    if (b[0] >= 0xC2 && b[0] <= 0xDF) return left >= 2 && tail(1) ? 2 : 0;
    if (b[0] >= 0xE0 && b[0] <= 0xEF) {
        if (left < 3 || !tail(1) || !tail(2)) return 0;
        if (b[0] == 0xE0 && b[1] < 0xA0) return 0;   // overlong
        if (b[0] == 0xED && b[1] >= 0xA0) return 0;  // a surrogate
        return 3;
    }
    if (b[0] >= 0xF0 && b[0] <= 0xF4) {
        if (left < 4 || !tail(1) || !tail(2) || !tail(3)) return 0;
        if (b[0] == 0xF0 && b[1] < 0x90) return 0;  // overlong
        if (b[0] == 0xF4 && b[1] >= 0x90) return 0;  // past U+10FFFF
        return 4;
    }
    return 0;
}

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The four hexadecimal digits at `at`, or -1.
long hex4(const char* at) {
    long value = 0;
    for (int i = 0; i < 4; ++i) {
        int digit = hex_digit(at[i]);
        if (digit < 0) return -1;
        value = value << 4 | digit;
    }
    return value;
}

char* put_utf8(char* out, unsigned long code) {
    if (code < 0x80) {
        *out++ = static_cast<char>(code);
    } else if (code < 0x800) {
        *out++ = static_cast<char>(0xC0 | code >> 6);
        *out++ = static_cast<char>(0x80 | (code & 0x3F));
    } else if (code < 0x10000) {
        *out++ = static_cast<char>(0xE0 | code >> 12);
        *out++ = static_cast<char>(0x80 | (code >> 6 & 0x3F));
        *out++ = static_cast<char>(0x80 | (code & 0x3F));
    } else {
        *out++ = static_cast<char>(0xF0 | code >> 18);
        *out++ = static_cast<char>(0x80 | (code >> 12 & 0x3F));
        *out++ = static_cast<char>(0x80 | (code >> 6 & 0x3F));
        *out++ = static_cast<char>(0x80 | (code & 0x3F));
    }
    return out;
}

// The escapes of a string body already checked, decoded into `out`; returns the end written.
char* unescape(const char* at, const char* end, char* out) {
    while (at < end) {
        const char* plain = at;
        while (at < end && *at != '\\') ++at;
        std::memcpy(out, plain, static_cast<std::size_t>(at - plain));
        out += at - plain;
        if (at == end) break;
        char kind = at[1];
        at += 2;
        switch (kind) {
        case 'b': *out++ = '\b'; break;
        case 'f': *out++ = '\f'; break;
        case 'n': *out++ = '\n'; break;
        case 'r': *out++ = '\r'; break;
        case 't': *out++ = '\t'; break;
        case 'u': {
            auto code = static_cast<unsigned long>(hex4(at));
            at += 4;
            if (code >= 0xD800 && code <= 0xDBFF) {
                code = 0x10000 + ((code - 0xD800) << 10) + (static_cast<unsigned long>(hex4(at + 2)) - 0xDC00);
                at += 6;
            }
            out = put_utf8(out, code);
            break;
        }
        default: *out++ = kind; break;  // '"', '\\' and '/' stand for themselves
        }
    }
    return out;
}

// The number of elements of every container in the text, in the order they open, so that each
// is built once in storage of its final size: one more than the commas at its own level,
// strings skipped. On a text that is not JSON the counts mean nothing; the reader refuses
// such a text anyway, and never trusts a count past the storage it sized.
std::vector<std::uint32_t> count_elements(const char* at, const char* end) {
    std::vector<std::uint32_t> counts;
    std::vector<std::size_t> open;  // positions in `counts` of the containers still open
    bool in_string = false;
    const char* skip = at;  // the byte after a backslash stands for itself
    auto on = [&](const char* where) __attribute__((always_inline)) {
        if (where < skip) return true;
        char c = *where;
        if (in_string) {
            if (c == '"') in_string = false;
            else if (c == '\\') skip = where + 2;
            return true;
        }
        switch (c) {
        case '"': in_string = true; break;
        case '{':
        case '[':
            if (open.size() >= kMaxJsonDepth) return false;
            open.push_back(counts.size());
            counts.push_back(1);
            break;
        case ',':
            if (!open.empty()) ++counts[open.back()];
            break;
        case '}':
        case ']':
            if (open.empty()) return false;
            open.pop_back();
            break;
        default: break;
        }
        return true;
    };
#if defined(__SSE2__)
    const __m128i quote = _mm_set1_epi8('"'), backslash = _mm_set1_epi8('\\'), comma = _mm_set1_epi8(',');
    // With bit 5 set, '[' reads as '{' and ']' as '}', and no other byte as either.
    const __m128i lower = _mm_set1_epi8(0x20), opens = _mm_set1_epi8('{'), closes = _mm_set1_epi8('}');
    for (; end - at >= 16; at += 16) {
        __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
        __m128i folded = _mm_or_si128(bytes, lower);
        __m128i stop =
            _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(bytes, quote), _mm_cmpeq_epi8(bytes, backslash)),
                         _mm_or_si128(_mm_cmpeq_epi8(bytes, comma),
                                      _mm_or_si128(_mm_cmpeq_epi8(folded, opens), _mm_cmpeq_epi8(folded, closes))));
        // Inside a string only its quote and backslashes matter.
        for (auto mask = static_cast<unsigned>(_mm_movemask_epi8(stop)); mask != 0; mask &= mask - 1)
            if (!on(at + __builtin_ctz(mask))) return counts;
    }
#endif
    for (; at < end; ++at)
        if (!on(at)) break;
    return counts;
}

// Whether some key appears twice among `count` members (more than a scan should compare):
// each key's hash with its position, put in a table of the member count's size; past a few
// thousand members the tags are first partitioned by their top bits, so that every table
// stays in the cache. Linear in the member count either way.
class RepeatFinder {
public:
    bool any(const Member* members, std::size_t count) {
        tags_.resize(count);
        for (std::size_t i = 0; i < count; ++i)
            tags_[i] = (key_hash(members[i].first) & ~std::uint64_t(0xFFFFFFFF)) | (i + 1);
        if (count <= kBucket) return any_in(members, tags_.data(), count);
        int bits = std::bit_width((count - 1) / kBucket);
        std::size_t buckets = std::size_t(1) << bits;
        starts_.assign(buckets + 1, 0);
        for (auto tag : tags_) ++starts_[(tag >> (64 - bits)) + 1];
        for (std::size_t b = 0; b < buckets; ++b) starts_[b + 1] += starts_[b];
        spare_.resize(count);
        fill_ = starts_;
        for (auto tag : tags_) spare_[fill_[tag >> (64 - bits)]++] = tag;
        for (std::size_t b = 0; b < buckets; ++b)
            if (any_in(members, spare_.data() + starts_[b], starts_[b + 1] - starts_[b])) return true;
        return false;
    }

private:
    static constexpr std::size_t kBucket = 2048;

    bool any_in(const Member* members, const std::uint64_t* tags, std::size_t count) {
        std::size_t size = std::bit_ceil(std::max<std::size_t>(count * 2, 64));
        table_.assign(size, 0);
        auto mask = size - 1;
        for (std::size_t i = 0; i < count; ++i) {
            auto tag = tags[i];
            auto hash = tag >> 32;
            for (auto at = hash & mask;; at = (at + 1) & mask) {
                auto held = table_[at];
                if (held == 0) {
                    table_[at] = tag;
                    break;
                }
                if (held >> 32 == hash &&
                    members[(held & 0xFFFFFFFF) - 1].first == members[(tag & 0xFFFFFFFF) - 1].first)
                    return true;
            }
        }
        return false;
    }

    std::vector<std::uint64_t> tags_, spare_, table_;  // hash << 32 | (position + 1)
    std::vector<std::size_t> starts_, fill_;
};

class Reader {
public:
    explicit Reader(std::string_view text) : at_(text.data()), end_(text.data() + text.size()) {}

    std::optional<Json> read() {
        if (end_ - at_ >= 3 && std::memcmp(at_, "\xEF\xBB\xBF", 3) == 0) at_ += 3;
        counts_ = count_elements(at_, end_);
        if (!run()) return std::nullopt;
        return std::move(root_);
    }

private:
    struct Level {
        Json::object_t* object = nullptr;  // one of the two is set
        Json::array_t* array = nullptr;
        std::uint32_t expected = 0;  // the elements counted for it
    };

    // Objects this small are checked for a repeat as each key comes, by comparing it with the
    // keys before it; larger ones once more, all at once, when they close.
    static constexpr std::size_t kScanLimit = 16;

    bool run() {
        for (;;) {
            // A value, or the start of a container.
            skip_space();
            if (at_ == end_) return false;
            char c = *at_;
            Json* value = slot();
            if (!value) return false;
            if (c == '{' || c == '[') {
                ++at_;
                if (!open(*value, c == '{')) return false;
                skip_space();
                if (at_ < end_ && *at_ == (c == '{' ? '}' : ']')) {
                    ++at_;
                    --depth_;
                } else {
                    if (c == '{' && !key()) return false;
                    continue;
                }
            } else if (!scalar(*value)) {
                return false;
            }
            // The value is complete: what comes next, or the end of what it completes.
            for (;;) {
                skip_space();
                if (depth_ == 0) return at_ == end_;
                if (at_ == end_) return false;
                char next = *at_++;
                const auto& level = levels_[depth_ - 1];
                if (next == ',') {
                    if (level.object && !key()) return false;
                    break;
                }
                if (next != (level.object ? '}' : ']')) return false;
                if (level.object && level.object->size() > kScanLimit &&
                    repeats_.any(level.object->data(), level.object->size()))
                    return false;
                --depth_;
            }
        }
    }

    void skip_space() {
        while (at_ < end_ && (*at_ == ' ' || *at_ == '\n' || *at_ == '\r' || *at_ == '\t')) ++at_;
    }

    // Where the next value goes: the root, the member whose key was just read, or a new
    // element; nothing past the storage counted for the container.
    Json* slot() {
        if (depth_ == 0) return &root_;
        auto& level = levels_[depth_ - 1];
        if (level.object) return &level.object->back().second;
        if (level.array->size() == level.expected) return nullptr;
        if (level.array->empty()) level.array->reserve(level.expected);
        return &level.array->emplace_back();
    }

    bool open(Json& value, bool object) {
        if (depth_ >= kMaxJsonDepth || next_count_ == counts_.size()) return false;
        if (depth_ == levels_.size()) levels_.emplace_back();
        auto& level = levels_[depth_++];
        level.expected = counts_[next_count_++];
        value = Json(object ? Json::value_t::object : Json::value_t::array);
        level.object = object ? &value.get_ref<Json::object_t&>() : nullptr;
        level.array = object ? nullptr : &value.get_ref<Json::array_t&>();
        return true;
    }

    // A member's key and its colon; the member waits in its object for its value.
    bool key() {
        skip_space();
        if (at_ == end_ || *at_ != '"') return false;
        ++at_;
        String name;
        if (!string(name)) return false;
        skip_space();
        if (at_ == end_ || *at_ != ':') return false;
        ++at_;
        auto& object = *levels_[depth_ - 1].object;
        if (object.size() == levels_[depth_ - 1].expected) return false;
        if (object.size() < kScanLimit)
            for (const auto& member : object)
                if (member.first.size() == name.size() && member.first[0] == name[0] && member.first == name)
                    return false;
        if (object.empty()) object.reserve(levels_[depth_ - 1].expected);
        // The vector's own insertion: the key is known to be new, or is looked for at the close.
        object.emplace_back(std::move(name), nullptr);
        return true;
    }

    bool scalar(Json& value) {
        switch (*at_) {
        case '"': {
            ++at_;
            String text;
            if (!string(text)) return false;
            value = std::move(text);
            return true;
        }
        case 't':
            if (!literal("true", 4)) return false;
            value = true;
            return true;
        case 'f':
            if (!literal("false", 5)) return false;
            value = false;
            return true;
        case 'n':
            if (!literal("null", 4)) return false;
            value = nullptr;
            return true;
        default: return number(value);
        }
    }

    // The literal `word` of 4 or 5 bytes at the reader's place, compared as one word and a byte.
    bool literal(const char* word, std::ptrdiff_t size) {
        if (end_ - at_ < size || *at_ != *word) return false;
        std::uint32_t have, want;
        std::memcpy(&have, at_ + size - 4, 4);
        std::memcpy(&want, word + size - 4, 4);
        if (have != want) return false;
        at_ += size;
        return true;
    }

    // The body of a string after its opening quote, checked whole before anything is copied.
    bool string(String& out) {
        const char* start = at_;
        const char* at = start;
        bool escaped = false;
        for (;;) {
            at = skip_plain(at, end_);
            if (at == end_) return false;
            auto c = static_cast<unsigned char>(*at);
            if (c == '"') break;
            if (c == '\\') {
                escaped = true;
                if (end_ - at < 2) return false;
                switch (at[1]) {
                case '"':
                case '\\':
                case '/':
                case 'b':
                case 'f':
                case 'n':
                case 'r':
                case 't': at += 2; continue;
                case 'u': break;
                default: return false;
                }
                if (end_ - at < 6) return false;
                long code = hex4(at + 2);
                at += 6;
                if (code < 0 || (code >= 0xDC00 && code <= 0xDFFF)) return false;
                if (code >= 0xD800 && code <= 0xDBFF) {
                    if (end_ - at < 6 || at[0] != '\\' || at[1] != 'u') return false;
                    long low = hex4(at + 2);
                    if (low < 0xDC00 || low > 0xDFFF) return false;
                    at += 6;
                }
                continue;
            }
            if (c < 0x20) return false;
            auto size = utf8_sequence(at, end_);
            if (size == 0) return false;
            at += size;
        }
        at_ = at + 1;
        if (!escaped) {
            out.assign(start, at);
            return true;
        }
        out.resize_and_overwrite(static_cast<std::size_t>(at - start), [&](char* buffer, std::size_t) {
            return static_cast<std::size_t>(unescape(start, at, buffer) - buffer);
        });
        return true;
    }

    static bool digit(char c) { return c >= '0' && c <= '9'; }

    // Integers as nlohmann types them (unsigned unless negative); fractions, exponents and
    // integers past 64 bits as the nearest double, which std::from_chars finds as strtod does.
    bool number(Json& value) {
        const char* start = at_;
        bool negative = *at_ == '-';
        if (negative) ++at_;
        if (at_ == end_ || !digit(*at_)) return false;
        std::uint64_t whole = 0;
        bool overflow = false;
        if (*at_ == '0') {
            ++at_;
        } else {
            for (; at_ < end_ && digit(*at_); ++at_)
                overflow |= __builtin_mul_overflow(whole, 10u, &whole) ||
                            __builtin_add_overflow(whole, static_cast<unsigned>(*at_ - '0'), &whole);
        }
        bool integer = true;
        if (at_ < end_ && *at_ == '.') {
            ++at_;
            if (at_ == end_ || !digit(*at_)) return false;
            while (at_ < end_ && digit(*at_)) ++at_;
            integer = false;
        }
        if (at_ < end_ && (*at_ == 'e' || *at_ == 'E')) {
            ++at_;
            if (at_ < end_ && (*at_ == '+' || *at_ == '-')) ++at_;
            if (at_ == end_ || !digit(*at_)) return false;
            while (at_ < end_ && digit(*at_)) ++at_;
            integer = false;
        }
        constexpr auto kMostNegative = std::uint64_t(std::numeric_limits<std::int64_t>::max()) + 1;
        if (integer && !overflow && !negative) {
            value = static_cast<Json::number_unsigned_t>(whole);
            return true;
        }
        if (integer && !overflow && whole <= kMostNegative) {
            value = static_cast<Json::number_integer_t>(
                whole == kMostNegative ? std::numeric_limits<std::int64_t>::min() : -static_cast<std::int64_t>(whole));
            return true;
        }
        double real = 0;
        auto [end, error] = std::from_chars(start, at_, real);
        if (error == std::errc::result_out_of_range) real = as_strtod(start, at_);
        else if (error != std::errc() || end != at_) return false;
        if (!std::isfinite(real)) return false;
        value = real;
        return true;
    }

    // What the full reader's lexer makes of a number past a double's range: strtod's answer,
    // the point written as the locale writes it.
    static double as_strtod(const char* start, const char* end) {
        std::string text(start, end);
        if (char point = *std::localeconv()->decimal_point; point != '.' && point != '\0')
            std::replace(text.begin(), text.end(), '.', point);
        return std::strtod(text.c_str(), nullptr);
    }

    const char* at_;
    const char* end_;
    Json root_;
    std::vector<std::uint32_t> counts_;
    std::size_t next_count_ = 0;
    std::vector<Level> levels_;
    std::size_t depth_ = 0;
    RepeatFinder repeats_;
};

} // namespace

std::optional<Json> read_fast(std::string_view text) { return Reader(text).read(); }

} // namespace platform::json_reader
