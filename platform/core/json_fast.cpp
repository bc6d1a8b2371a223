// The fast reader: a pass over whole blocks of the text that counts every container's elements
// and marks where the largest container can be cut into pieces, then one pass that builds each
// value once, in its place, no recursion, with the pieces of that container read side by side
// on a few threads. It takes exactly the texts the full reader takes without a member fault, and
// builds the same values; every refusal and every repeated key is left to the full reader,
// which reads the text again and names the fault.
#include <algorithm>
#include <atomic>
#include <bit>
#include <charconv>
#include <clocale>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <limits>
#include <memory>
#include <mutex>
#include <thread>

#include <sched.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#define NALVO_JSON_AVX2 1
#endif

#include "huge_pages.hpp"
#include "json_reader.hpp"

namespace platform::json_reader {

namespace {

using String = Json::string_t;
using Member = Json::object_t::value_type;

constexpr std::uint32_t kNone = std::numeric_limits<std::uint32_t>::max();

// ---- The outline: element counts and cuts, from a pass over 64-byte blocks ----------------

// Where the elements of one container may be shared out: at a comma of its own level.
struct Cut {
    std::uint32_t container;  // the container, numbered in the order containers open
    std::uint32_t element;    // the element that starts after the comma
    std::uint32_t opened;     // how many containers opened before the comma
    std::size_t offset;       // the comma's place in the text
};

struct Outline {
    // The elements of every container, in the order they open: one more than the commas at
    // its own level (so an empty container counts one).
    std::vector<std::uint32_t> counts;
    // The cuts of the container cut most often (the spine), in the order of the text.
    std::vector<Cut> cuts;
    std::uint32_t spine = kNone;
};

// One bit per byte of a 64-byte block, for each byte that matters to the outline.
struct Block {
    std::uint64_t quote = 0, backslash = 0, comma = 0, open = 0, close = 0;
};

__attribute__((always_inline)) inline Block classify(const char* at) {
    Block block;
#if defined(__SSE2__)
    const __m128i quote = _mm_set1_epi8('"'), backslash = _mm_set1_epi8('\\'), comma = _mm_set1_epi8(',');
    // With bit 5 set, '[' reads as '{' and ']' as '}', and no other byte as either.
    const __m128i lower = _mm_set1_epi8(0x20), opens = _mm_set1_epi8('{'), closes = _mm_set1_epi8('}');
    auto bits = [](__m128i mask, int part) {
        return std::uint64_t(static_cast<std::uint16_t>(_mm_movemask_epi8(mask))) << (16 * part);
    };
    for (int part = 0; part < 4; ++part) {
        __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at + 16 * part));
        __m128i folded = _mm_or_si128(bytes, lower);
        block.quote |= bits(_mm_cmpeq_epi8(bytes, quote), part);
        block.backslash |= bits(_mm_cmpeq_epi8(bytes, backslash), part);
        block.comma |= bits(_mm_cmpeq_epi8(bytes, comma), part);
        block.open |= bits(_mm_cmpeq_epi8(folded, opens), part);
        block.close |= bits(_mm_cmpeq_epi8(folded, closes), part);
    }
#else
    for (int i = 0; i < 64; ++i) {
        auto bit = std::uint64_t(1) << i;
        switch (at[i]) {
        case '"': block.quote |= bit; break;
        case '\\': block.backslash |= bit; break;
        case ',': block.comma |= bit; break;
        case '{':
        case '[': block.open |= bit; break;
        case '}':
        case ']': block.close |= bit; break;
        default: break;
        }
    }
#endif
    return block;
}

#if NALVO_JSON_AVX2
// The same in two 32-byte steps, on machines that have them (checked at run time).
__attribute__((target("avx2"), always_inline)) inline std::uint64_t bits_avx2(__m256i low, __m256i high, __m256i c) {
    return std::uint64_t(static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(low, c)))) |
           std::uint64_t(static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(high, c)))) << 32;
}

__attribute__((target("avx2"), always_inline)) inline Block classify_avx2(const char* at) {
    __m256i low = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(at));
    __m256i high = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(at + 32));
    const __m256i lower = _mm256_set1_epi8(0x20);
    __m256i low_folded = _mm256_or_si256(low, lower), high_folded = _mm256_or_si256(high, lower);
    Block block;
    block.quote = bits_avx2(low, high, _mm256_set1_epi8('"'));
    block.backslash = bits_avx2(low, high, _mm256_set1_epi8('\\'));
    block.comma = bits_avx2(low, high, _mm256_set1_epi8(','));
    block.open = bits_avx2(low_folded, high_folded, _mm256_set1_epi8('{'));
    block.close = bits_avx2(low_folded, high_folded, _mm256_set1_epi8('}'));
    return block;
}

bool has_avx2() {
    static const bool avx2 =
        __builtin_cpu_supports("avx2") && __builtin_cpu_supports("popcnt") && __builtin_cpu_supports("bmi");
    return avx2;
}
#endif

// Each bit set where an odd number of bits at or below it are set.
__attribute__((always_inline)) inline std::uint64_t prefix_xor(std::uint64_t bits) {
    for (int shift = 1; shift < 64; shift *= 2) bits ^= bits << shift;
    return bits;
}

class Outliner {
public:
    explicit Outliner(std::size_t piece_bytes) : piece_bytes_(piece_bytes) {}

    // False where the text cannot be JSON: nested too deep, a close with nothing open, a
    // comma outside every container.
    bool run(const char* begin, const char* end, Outline& outline) {
        counts_ = &outline.counts;
        const char* at = begin;
#if NALVO_JSON_AVX2
        if (has_avx2()) {
            if (!blocks_avx2(begin, at, end)) return false;
        } else
#endif
        {
            for (; end - at >= 64; at += 64)
                if (!block(classify(at), static_cast<std::size_t>(at - begin))) return false;
        }
        if (at < end) {
            // The last bytes, padded with spaces, which mean nothing to the outline.
            char last[64];
            std::memset(last, ' ', sizeof last);
            std::memcpy(last, at, static_cast<std::size_t>(end - at));
            if (!block(classify(last), static_cast<std::size_t>(at - begin))) return false;
        }
        choose_spine(outline);
        return true;
    }

private:
    struct Open {
        std::uint32_t container;
        std::size_t last_cut;  // where it was last cut, or where it opened
    };

#if NALVO_JSON_AVX2
    // The whole blocks, built for the machines that have AVX2 (and with it the bit counting
    // instructions the steps below use).
    __attribute__((target("avx2,popcnt,bmi"))) bool blocks_avx2(const char* begin, const char*& at, const char* end) {
        for (; end - at >= 64; at += 64)
            if (!block(classify_avx2(at), static_cast<std::size_t>(at - begin))) return false;
        return true;
    }
#endif

    __attribute__((always_inline)) bool block(const Block& block, std::size_t base) {
        // The bytes escaped by a backslash: the second of each pair in a run of backslashes,
        // and the byte after a run of odd length. Runs that start on an odd bit are found by
        // the carry of an addition, which also carries a run out of the block.
        constexpr std::uint64_t kEven = 0x5555555555555555ULL;
        std::uint64_t backslash = block.backslash & ~escaped_in_;
        std::uint64_t follows = backslash << 1 | escaped_in_;
        std::uint64_t odd_starts = backslash & ~kEven & ~follows;
        std::uint64_t even_runs;
        escaped_in_ = __builtin_add_overflow(odd_starts, backslash, &even_runs) ? 1 : 0;
        std::uint64_t escaped = (kEven ^ (even_runs << 1)) & follows;

        std::uint64_t strings = prefix_xor(block.quote & ~escaped) ^ in_string_;
        in_string_ = static_cast<std::uint64_t>(static_cast<std::int64_t>(strings) >> 63);
        std::uint64_t brackets = (block.open | block.close) & ~strings;
        std::uint64_t commas = block.comma & ~strings;
        while (brackets != 0) {
            std::uint64_t bit = brackets & (0 - brackets);
            if (std::uint64_t before = commas & (bit - 1)) {
                if (!add_commas(before, base)) return false;
                commas ^= before;
            }
            if (block.open & bit) {
                if (depth_ >= kMaxJsonDepth) return false;
                push_open({static_cast<std::uint32_t>(counts_->size()),
                           base + static_cast<std::size_t>(std::countr_zero(bit))});
                counts_->push_back(1);
            } else {
                if (depth_ == 0) return false;
                --depth_;
            }
            brackets ^= bit;
        }
        return commas == 0 || add_commas(commas, base);
    }

    // The one write of the open containers. One past the end would land on this object's own
    // members, where no sanitizer looks: a depth check that let it through stops the program
    // here, in every build (behind a sound check the compiler drops this one).
    __attribute__((always_inline)) void push_open(Open open) {
        if (depth_ >= std::size(open_)) __builtin_trap();
        open_[depth_++] = open;
    }

    __attribute__((always_inline)) bool add_commas(std::uint64_t commas, std::size_t base) {
        if (depth_ == 0) return false;
        auto& open = open_[depth_ - 1];
        auto& count = (*counts_)[open.container];
        count += static_cast<std::uint32_t>(std::popcount(commas));
        auto last = base + 63 - static_cast<std::size_t>(std::countl_zero(commas));
        if (last - open.last_cut >= piece_bytes_ && cuts_.size() < kMostCuts) {
            cuts_.push_back({open.container, count - 1, static_cast<std::uint32_t>(counts_->size()), last});
            open.last_cut = last;
        }
        return true;
    }

    // Only one container is shared out; the others are read whole by whichever thread meets
    // them.
    void choose_spine(Outline& outline) {
        if (cuts_.empty()) return;
        std::vector<std::uint32_t> containers(cuts_.size());
        std::transform(cuts_.begin(), cuts_.end(), containers.begin(), [](const Cut& cut) { return cut.container; });
        std::sort(containers.begin(), containers.end());
        std::size_t best = 0;
        for (std::size_t i = 0, run = 0; i < containers.size(); ++i) {
            run = i > 0 && containers[i] == containers[i - 1] ? run + 1 : 1;
            if (run > best) best = run, outline.spine = containers[i];
        }
        std::copy_if(cuts_.begin(), cuts_.end(), std::back_inserter(outline.cuts),
                     [&](const Cut& cut) { return cut.container == outline.spine; });
    }

    static constexpr std::size_t kMostCuts = 1 << 16;

    std::size_t piece_bytes_;
    std::vector<std::uint32_t>* counts_ = nullptr;
    std::vector<Cut> cuts_;
    Open open_[kMaxJsonDepth];
    std::size_t depth_ = 0;
    std::uint64_t escaped_in_ = 0;  // 1: the block's first byte is escaped
    std::uint64_t in_string_ = 0;   // all ones: the block starts inside a string
};

// ---- Strings --------------------------------------------------------------------------------

// Skips the bytes a string holds as they are: not '"', '\\', a control byte or a byte of a
// multi-byte UTF-8 sequence.
inline const char* skip_plain(const char* at, const char* end) {
#if defined(__SSE2__)
    const __m128i quote = _mm_set1_epi8('"'), backslash = _mm_set1_epi8('\\'), space = _mm_set1_epi8(0x20);
    while (end - at >= 16) {
        __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
        // A signed comparison: bytes from 0x80 up count as below the space too.
        __m128i stop = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(bytes, quote), _mm_cmpeq_epi8(bytes, backslash)),
                                    _mm_cmplt_epi8(bytes, space));
        if (int mask = _mm_movemask_epi8(stop)) return at + std::countr_zero(static_cast<unsigned>(mask));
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
        at = static_cast<const char*>(std::memchr(at, '\\', static_cast<std::size_t>(end - at)));
        if (!at) at = end;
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

// ---- Repeated keys --------------------------------------------------------------------------

// A member's tag: its key's hash above, its position + 1 below.
std::uint64_t tag_of(std::string_view key, std::size_t position) {
    return (key_hash(key) & ~std::uint64_t(0xFFFFFFFF)) | (position + 1);
}

// Whether some key appears twice among `count` members (more than a scan should compare):
// each key's tag put in a table of the member count's size; past a few thousand members the
// tags are first partitioned by their top bits, so that every table stays in the cache.
// Linear in the member count either way.
class RepeatFinder {
public:
    bool any(const Member* members, std::size_t count) {
        tags_.resize(count);
        for (std::size_t i = 0; i < count; ++i) tags_[i] = tag_of(members[i].first, i);
        return any(members, tags_.data(), count);
    }

    // The same with the tags given.
    bool any(const Member* members, const std::uint64_t* tags, std::size_t count) {
        if (count <= kBucket) return any_in(members, tags, count);
        int bits = std::bit_width((count - 1) / kBucket);
        std::size_t buckets = std::size_t(1) << bits;
        starts_.assign(buckets + 1, 0);
        for (std::size_t i = 0; i < count; ++i) ++starts_[(tags[i] >> (64 - bits)) + 1];
        for (std::size_t b = 0; b < buckets; ++b) starts_[b + 1] += starts_[b];
        spare_.resize(count);
        fill_ = starts_;
        for (std::size_t i = 0; i < count; ++i) spare_[fill_[tags[i] >> (64 - bits)]++] = tags[i];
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

    std::vector<std::uint64_t> tags_, spare_, table_;
    std::vector<std::size_t> starts_, fill_;
};

// ---- Building -------------------------------------------------------------------------------

// A container's storage, reserved at its counted size: a large one on huge pages.
template <class Vector>
void reserve(Vector& vector, std::size_t count) {
    vector.reserve(count);
    prefer_huge_pages(vector.data(), count * sizeof(typename Vector::value_type));
}

// A value put where a null one stands, which needs no destruction.
inline void put(Json& slot, Json&& value) { std::construct_at(&slot, std::move(value)); }

constexpr auto kMostNegative = std::uint64_t(std::numeric_limits<std::int64_t>::max()) + 1;

inline bool is_digit(char c) { return static_cast<unsigned char>(c - '0') < 10; }

// The powers of ten a double holds exactly.
constexpr double kExact[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                             1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};

// The spine's elements between two cuts (or its open and its first cut, or its last cut and
// its close), read into their places in the spine's storage.
struct Piece {
    const char* start;           // the first byte after the open bracket or the cut's comma
    std::uint32_t first, limit;  // the elements it holds
    std::uint32_t opened;        // containers opened before it
    const Cut* end;              // the cut it stops at; null: the spine's close
    // What the last piece found: where the spine closes, and the containers opened up to there.
    const char* after = nullptr;
    std::size_t next_count = 0;
    // An object's member tags, one list for each share of the hashes.
    std::vector<std::vector<std::uint64_t>> tags;
};

struct Spine {
    Json::object_t* object = nullptr;  // one of the two is set
    Json::array_t* array = nullptr;
    std::size_t depth = 0;             // the spine's own level
    std::size_t shares = 0;            // the shares of an object's key hashes
};

// A string's body as it stands in the text, checked.
struct Text {
    const char* start;
    std::size_t size;
    bool escaped;
};

inline const char* skip_space(const char* at, const char* end) {
    while (at < end && static_cast<unsigned char>(*at) <= ' ' &&
           (*at == ' ' || *at == '\n' || *at == '\r' || *at == '\t'))
        ++at;
    return at;
}

class Reader {
public:
    Reader(const char* begin, const char* end, const Outline& outline, unsigned threads)
        : begin_(begin), end_(end), outline_(outline), threads_(threads) {
        levels_.reserve(64);
    }

    std::optional<Json> document() {
        if (!run(begin_)) return std::nullopt;
        return std::move(root_);
    }

    // Reads one piece of the spine into its place.
    bool piece(const Spine& spine, Piece& piece) {
        next_count_ = piece.opened;
        outer_ = spine.depth - 1;
        depth_ = spine.depth;
        top_ = &levels_.emplace_back();
        top_->object = spine.object;
        top_->array = spine.array;
        top_->fixed = true;
        top_->next = piece.first;
        top_->expected = piece.limit;
        piece_ = &piece;
        shares_ = spine.shares;
        if (spine.object) piece.tags.resize(shares_);
        const char* at = piece.start;
        if (spine.object && !(at = key(at))) return false;
        return run(at);
    }

private:
    struct Level {
        Json::object_t* object = nullptr;  // one of the two is set
        Json::array_t* array = nullptr;
        std::uint32_t expected = 0;  // the elements counted for it (a piece: its limit)
        std::uint32_t next = 0;      // a piece's next element
        bool fixed = false;          // the spine's storage, sized before the pieces
    };

    // Objects this small are checked for a repeat as each key comes, by comparing it with the
    // keys before it; larger ones once more, all at once, when they close.
    static constexpr std::size_t kScanLimit = 16;

    // The place in the text stays in a register: each step takes it and returns the next, or
    // null where the text is not what this reader takes.
    bool run(const char* at) {
        const char* const end = end_;
        for (;;) {
            // A value, or the start of a container.
            at = skip_space(at, end);
            if (at == end) return false;
            char c = *at;
            Json* value = slot();
            if (!value) return false;
            if (c == '"') {
                if (!(at = string_value(at + 1, *value))) return false;
            } else if (c == '{' || c == '[') {
                ++at;
                if (next_count_ == outline_.spine && threads_ > 0) {
                    if (!(at = share(at, *value, c == '{'))) return false;
                } else {
                    if (!open(*value, c == '{')) return false;
                    at = skip_space(at, end);
                    if (at < end && *at == (c == '{' ? '}' : ']')) {
                        ++at;
                        close();
                    } else {
                        if (c == '{' && !(at = key(at))) return false;
                        continue;
                    }
                }
            } else if (!(at = scalar(at, c, *value))) {
                return false;
            }
            // The value is complete: what comes next, or the end of what it completes.
            for (;;) {
                at = skip_space(at, end);
                if (depth_ == 0) return at == end;
                if (at == end) return false;
                char next = *at++;
                auto& level = *top_;
                if (next == ',') {
                    // A piece ends at the cut it was given, with the containers counted to it.
                    if (level.fixed && level.next == level.expected)
                        return piece_->end && at - 1 == begin_ + piece_->end->offset &&
                               next_count_ == piece_->end->opened;
                    if (level.object && !(at = key(at))) return false;
                    break;
                }
                if (next != (level.object ? '}' : ']')) return false;
                if (level.fixed) {
                    if (piece_->end || level.next != level.expected) return false;
                    piece_->after = at;
                    piece_->next_count = next_count_;
                    return true;
                }
                if (level.object && level.object->size() > kScanLimit &&
                    repeats_.any(level.object->data(), level.object->size()))
                    return false;
                close();
            }
        }
    }

    // Where the next value goes: the root, the member whose key was just read, or a new
    // element; nothing past the storage counted for the container.
    Json* slot() {
        if (depth_ == 0) return &root_;
        auto& level = *top_;
        if (level.object)
            return level.fixed ? &level.object->data()[level.next - 1].second : &level.object->back().second;
        if (level.fixed) return level.next == level.expected ? nullptr : &level.array->data()[level.next++];
        if (level.array->size() == level.expected) return nullptr;
        if (level.array->empty()) reserve(*level.array, level.expected);
        return &level.array->emplace_back();
    }

    bool open(Json& value, bool object) {
        if (depth_ >= kMaxJsonDepth || next_count_ == outline_.counts.size()) return false;
        auto index = depth_++ - outer_;
        if (index == levels_.size()) levels_.emplace_back();
        top_ = &levels_[index];
        top_->expected = outline_.counts[next_count_++];
        put(value, Json(object ? Json::value_t::object : Json::value_t::array));
        top_->object = object ? &value.get_ref<Json::object_t&>() : nullptr;
        top_->array = object ? nullptr : &value.get_ref<Json::array_t&>();
        return true;
    }

    void close() {
        --depth_;
        top_ = depth_ > outer_ ? &levels_[depth_ - outer_ - 1] : nullptr;
    }

    // The spine, its storage sized at once and its pieces read side by side; returns the place
    // after its close.
    const char* share(const char* at, Json& value, bool object);

    // A member's key and its colon; the member waits in its object for its value.
    const char* key(const char* at) {
        at = skip_space(at, end_);
        if (at == end_ || *at != '"') return nullptr;
        Text text;
        if (!(at = string_body(at + 1, text))) return nullptr;
        at = skip_space(at, end_);
        if (at == end_ || *at != ':') return nullptr;
        ++at;
        auto& level = *top_;
        auto& object = *level.object;
        if (level.fixed) {
            // The spine's repeats are looked for once all its pieces are read.
            auto& member = object.data()[level.next];
            std::destroy_at(&member);
            std::construct_at(&member, make_string(text), nullptr);
            auto hash = key_hash(member.first);
            piece_->tags[(std::uint64_t(static_cast<std::uint32_t>(hash)) * shares_) >> 32].push_back(
                (hash & ~std::uint64_t(0xFFFFFFFF)) | (level.next + 1));
            ++level.next;
            return at;
        }
        if (object.size() == level.expected) return nullptr;
        if (text.escaped) {
            String name = make_string(text);
            if (object.size() < kScanLimit && has_key(object, name)) return nullptr;
            if (object.empty()) reserve(object, level.expected);
            object.emplace_back(std::move(name), nullptr);
            return at;
        }
        std::string_view name(text.start, text.size);
        if (object.size() < kScanLimit && has_key(object, name)) return nullptr;
        if (object.empty()) reserve(object, level.expected);
        // The vector's own insertion: the key is known to be new, or is looked for at the close.
        object.emplace_back(std::piecewise_construct, std::forward_as_tuple(name), std::forward_as_tuple());
        return at;
    }

    static bool has_key(const Json::object_t& object, std::string_view name) {
        for (const auto& member : object)
            if (member.first.size() == name.size() && (name.empty() || member.first[0] == name[0]) &&
                std::memcmp(member.first.data(), name.data(), name.size()) == 0)
                return true;
        return false;
    }

    const char* string_value(const char* at, Json& value) {
        Text text;
        if (!(at = string_body(at, text))) return nullptr;
        if (text.escaped) put(value, Json(make_string(text)));
        else put(value, Json(std::string_view(text.start, text.size)));
        return at;
    }

    const char* scalar(const char* at, char c, Json& value) {
        switch (c) {
        case 't':
            if (!literal(at, "true", 4)) return nullptr;
            put(value, Json(true));
            return at + 4;
        case 'f':
            if (!literal(at, "false", 5)) return nullptr;
            put(value, Json(false));
            return at + 5;
        case 'n':
            // The slot holds null already.
            return literal(at, "null", 4) ? at + 4 : nullptr;
        default: return number(at, value);
        }
    }

    // The literal `word` of 4 or 5 bytes at `at`, compared as one word and a byte.
    bool literal(const char* at, const char* word, std::ptrdiff_t size) const {
        if (end_ - at < size || *at != *word) return false;
        std::uint32_t have, want;
        std::memcpy(&have, at + size - 4, 4);
        std::memcpy(&want, word + size - 4, 4);
        return have == want;
    }

    // The body of a string after its opening quote, checked whole before anything is copied;
    // returns the place after its closing quote.
    const char* string_body(const char* at, Text& text) const {
        const char* start = at;
        bool escaped = false;
        for (;;) {
            at = skip_plain(at, end_);
            if (at == end_) return nullptr;
            auto c = static_cast<unsigned char>(*at);
            if (c == '"') break;
            if (c == '\\') {
                escaped = true;
                if (end_ - at < 2) return nullptr;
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
                default: return nullptr;
                }
                if (end_ - at < 6) return nullptr;
                long code = hex4(at + 2);
                at += 6;
                if (code < 0 || (code >= 0xDC00 && code <= 0xDFFF)) return nullptr;
                if (code >= 0xD800 && code <= 0xDBFF) {
                    if (end_ - at < 6 || at[0] != '\\' || at[1] != 'u') return nullptr;
                    long low = hex4(at + 2);
                    if (low < 0xDC00 || low > 0xDFFF) return nullptr;
                    at += 6;
                }
                continue;
            }
            if (c < 0x20) return nullptr;
            auto size = utf8_sequence(at, end_);
            if (size == 0) return nullptr;
            at += size;
        }
        text = {start, static_cast<std::size_t>(at - start), escaped};
        return at + 1;
    }

    static String make_string(const Text& text) {
        if (!text.escaped) return String(text.start, text.size);
        String out;
        out.resize_and_overwrite(text.size, [&](char* buffer, std::size_t) {
            return static_cast<std::size_t>(unescape(text.start, text.start + text.size, buffer) - buffer);
        });
        return out;
    }

    // Integers as nlohmann types them (unsigned unless negative); fractions, exponents and
    // integers past 64 bits as the nearest double, as strtod finds it: directly where the
    // digits and the power of ten are both exact in a double (then one correctly rounded
    // operation is the nearest double), through std::from_chars otherwise.
    const char* number(const char* start, Json& value) const {
        const char* at = start;
        bool negative = *at == '-';
        if (negative) ++at;
        if (at == end_ || !is_digit(*at)) return nullptr;
        std::uint64_t digits = 0;
        const char* first = at;
        if (*at == '0') {
            ++at;
        } else {
            while (at < end_ && is_digit(*at)) digits = digits * 10 + static_cast<unsigned>(*at++ - '0');
        }
        // Up to 19 digits cannot wrap; more are read again with the overflow checked.
        auto significant = at - first;
        bool integer = true;
        int scale = 0;
        if (at < end_ && *at == '.') {
            ++at;
            if (at == end_ || !is_digit(*at)) return nullptr;
            const char* fraction = at;
            while (at < end_ && is_digit(*at)) {
                if (at - fraction < 19) digits = digits * 10 + static_cast<unsigned>(*at - '0');
                ++at;
            }
            significant += at - fraction;
            scale = -static_cast<int>(at - fraction);
            integer = false;
        }
        int exponent = 0;
        if (at < end_ && (*at == 'e' || *at == 'E')) {
            ++at;
            bool below = at < end_ && *at == '-';
            if (at < end_ && (*at == '+' || *at == '-')) ++at;
            if (at == end_ || !is_digit(*at)) return nullptr;
            for (; at < end_ && is_digit(*at); ++at)
                if (exponent < 100000) exponent = exponent * 10 + (*at - '0');
            if (below) exponent = -exponent;
            integer = false;
        }
        if (integer && significant <= 19) {
            // Up to 19 digits fit 64 bits unsigned; negative, down to -2^63.
            if (!negative) {
                put(value, Json(static_cast<Json::number_unsigned_t>(digits)));
                return at;
            }
            if (digits <= kMostNegative) {
                put(value, Json(static_cast<Json::number_integer_t>(0 - digits)));
                return at;
            }
            return real_number(start, at, value);
        }
        if (integer) return big_integer(start, at, negative, value);
        if (significant <= 19 && digits <= (std::uint64_t(1) << 53)) {
            int power = scale + exponent;
            if (power >= -22 && power <= 22) {
                double real = static_cast<double>(digits);
                real = power < 0 ? real / kExact[-power] : real * kExact[power];
                put(value, Json(negative ? -real : real));
                return at;
            }
        }
        return real_number(start, at, value);
    }

    // An integer of 20 digits or more: 64 bits when it fits, as nlohmann types it, a double
    // otherwise.
    static const char* big_integer(const char* start, const char* end, bool negative, Json& value) {
        std::uint64_t whole = 0;
        bool overflow = false;
        for (const char* at = start + negative; at < end; ++at)
            overflow |= __builtin_mul_overflow(whole, 10u, &whole) ||
                        __builtin_add_overflow(whole, static_cast<unsigned>(*at - '0'), &whole);
        if (!overflow && !negative) {
            put(value, Json(static_cast<Json::number_unsigned_t>(whole)));
            return end;
        }
        if (!overflow && whole <= kMostNegative) {
            put(value, Json(static_cast<Json::number_integer_t>(0 - whole)));
            return end;
        }
        return real_number(start, end, value);
    }

    static const char* real_number(const char* start, const char* end, Json& value) {
        double real = 0;
        auto [stop, error] = std::from_chars(start, end, real);
        if (error == std::errc::result_out_of_range) real = as_strtod(start, end);
        else if (error != std::errc() || stop != end) return nullptr;
        if (!std::isfinite(real)) return nullptr;
        put(value, Json(real));
        return end;
    }

    // What the full reader's lexer makes of a number past a double's range: strtod's answer,
    // the point written as the locale writes it.
    static double as_strtod(const char* start, const char* end) {
        std::string text(start, end);
        if (char point = *std::localeconv()->decimal_point; point != '.' && point != '\0')
            std::replace(text.begin(), text.end(), '.', point);
        return std::strtod(text.c_str(), nullptr);
    }

    const char* begin_;
    const char* end_;
    const Outline& outline_;
    unsigned threads_;  // 0: the spine is read as any other container
    Json root_;
    std::size_t next_count_ = 0;
    std::vector<Level> levels_;
    Level* top_ = nullptr;  // the innermost open container
    std::size_t depth_ = 0;
    std::size_t outer_ = 0;  // levels above a piece's spine, which its reader does not hold
    Piece* piece_ = nullptr;
    std::size_t shares_ = 0;
    RepeatFinder repeats_;
};

const char* Reader::share(const char* at, Json& value, bool object) {
    if (depth_ >= kMaxJsonDepth) return nullptr;
    std::uint32_t count = outline_.counts[next_count_];
    // Storage is made before the elements are read: no more than the text left could hold
    // (a member takes 5 bytes at the least, an element 2), whatever the commas said.
    if (count > static_cast<std::size_t>(end_ - at) / (object ? 5 : 2) + 1) return nullptr;
    const auto& cuts = outline_.cuts;
    std::vector<Piece> pieces;
    pieces.reserve(cuts.size() + 1);
    pieces.push_back({at, 0, cuts.front().element, static_cast<std::uint32_t>(next_count_ + 1), &cuts.front()});
    for (std::size_t i = 0; i < cuts.size(); ++i) {
        bool last = i + 1 == cuts.size();
        std::uint32_t limit = last ? count : cuts[i + 1].element;
        if (cuts[i].element >= limit) return nullptr;
        pieces.push_back(
            {begin_ + cuts[i].offset + 1, cuts[i].element, limit, cuts[i].opened, last ? nullptr : &cuts[i + 1]});
    }
    if (pieces.front().limit == 0) return nullptr;

    Spine spine;
    spine.depth = depth_ + 1;
    put(value, Json(object ? Json::value_t::object : Json::value_t::array));
    if (object) {
        spine.object = &value.get_ref<Json::object_t&>();
        reserve(*spine.object, count);
        spine.object->resize(count);
        spine.shares = std::size_t(threads_) * 2;
    } else {
        spine.array = &value.get_ref<Json::array_t&>();
        reserve(*spine.array, count);
        spine.array->resize(count);
    }

    // Every thread reads pieces while there are any; an object's threads then look for repeats
    // among the keys of one share of the hashes each, once every piece is read.
    std::atomic<std::size_t> next_piece{0}, pieces_read{0}, next_share{0};
    std::atomic<bool> failed{false};
    std::exception_ptr error;  // what a helper threw (memory ran out), thrown again here
    std::mutex error_lock;
    auto fail = [&] {
        failed = true;
        // A failure counts as every piece read: nobody waits for the rest.
        pieces_read += pieces.size();
        pieces_read.notify_all();
    };
    auto read_pieces = [&] {
        for (std::size_t i; !failed.load(std::memory_order_relaxed) && (i = next_piece++) < pieces.size();) {
            Reader reader(begin_, end_, outline_, 0);
            if (!reader.piece(spine, pieces[i])) return fail();
            if (++pieces_read == pieces.size()) pieces_read.notify_all();
        }
        if (!object) return;
        for (auto read = pieces_read.load(); read < pieces.size(); read = pieces_read.load()) pieces_read.wait(read);
        RepeatFinder repeats;
        std::vector<std::uint64_t> tags;
        for (std::size_t share; !failed.load(std::memory_order_relaxed) && (share = next_share++) < spine.shares;) {
            tags.clear();
            for (const auto& piece : pieces)
                tags.insert(tags.end(), piece.tags[share].begin(), piece.tags[share].end());
            if (repeats.any(spine.object->data(), tags.data(), tags.size())) return fail();
        }
    };
    auto work = [&] {
        try {
            read_pieces();
        } catch (...) {
            std::lock_guard lock(error_lock);
            if (!error) error = std::current_exception();
            fail();
        }
    };
    std::vector<std::thread> helpers;
    helpers.reserve(threads_);
    for (unsigned i = 1; i < threads_ && i < pieces.size(); ++i) {
        try {
            helpers.emplace_back(work);
        } catch (...) {
            break;  // no thread to spare: fewer read it
        }
    }
    work();
    for (auto& helper : helpers) helper.join();
    if (error) std::rethrow_exception(error);
    if (failed) return nullptr;
    // Each piece started where the one before it stopped, so together they are the spine whole.
    next_count_ = pieces.back().next_count;
    return pieces.back().after;
}

// Below this the text is read on the calling thread alone.
constexpr std::size_t kShareFrom = 1 << 20;

} // namespace

unsigned machine_threads() {
    static const unsigned threads = [] {
        cpu_set_t set;
        unsigned cpus = sched_getaffinity(0, sizeof set, &set) == 0 ? static_cast<unsigned>(CPU_COUNT(&set))
                                                                    : std::thread::hardware_concurrency();
        return std::clamp(cpus, 1u, 4u);
    }();
    return threads;
}

std::optional<Json> read_fast(std::string_view text, FastSharing sharing) {
    const char* begin = text.data();
    const char* end = begin + text.size();
    if (text.size() >= 3 && std::memcmp(begin, "\xEF\xBB\xBF", 3) == 0) begin += 3;
    Outline outline;
    Outliner outliner(sharing.piece_bytes > 0 ? sharing.piece_bytes : std::numeric_limits<std::size_t>::max());
    if (!outliner.run(begin, end, outline)) return std::nullopt;
    Reader reader(begin, end, outline, outline.spine == kNone ? 0 : std::max(sharing.threads, 1u));
    return reader.document();
}

std::optional<std::vector<std::uint32_t>> outline_counts(std::string_view text) {
    Outline outline;
    Outliner outliner(std::numeric_limits<std::size_t>::max());
    if (!outliner.run(text.data(), text.data() + text.size(), outline)) return std::nullopt;
    return std::move(outline.counts);
}

FastSharing sharing_for(std::size_t bytes, unsigned threads) {
    if (threads <= 1) return {0, 1};
    // A few pieces a thread, so that one slow piece does not hold the rest.
    return {std::max<std::size_t>(64 << 10, bytes / (std::size_t(threads) * 8)), threads};
}

std::optional<Json> read_fast(std::string_view text) {
    return read_fast(text, sharing_for(text.size(), text.size() >= kShareFrom ? machine_threads() : 1));
}

} // namespace platform::json_reader
