#include "clipboard/deflate_rules.hpp"

#include <array>
#include <bit>
#include <cstdint>
#include <cstring>

#include "clipboard/deflate_alphabet.hpp"

namespace nalvo::clipboard {

namespace {

// ---- Deflate's alphabets and zlib's limits on them ----

using namespace deflate;
// zlib takes no more codes than the alphabets have; the fixed codes have two more of each.
constexpr int kMostLiteralCodes = kLiteralLengthSymbols, kMostDistanceCodes = kDistanceSymbols;
constexpr int kFixedLiteralCodes = 288, kFixedDistanceCodes = 32;
constexpr int kCodeLengthCodes = kCodeLengthSymbols;

// ---- Input ----

// Bits from the lowest up. Past the end it reads zero bytes and counts them, so that a stream
// read beyond its end is found at the end, not at every refill.
class Bits {
public:
    Bits(const std::uint8_t* begin, const std::uint8_t* end) : at_(begin), end_(end) {}

    // At least 56 bits buffered; false once bits past the end have been taken.
    bool refill() {
        if (end_ - at_ >= 8) {
            std::uint64_t word;
            std::memcpy(&word, at_, 8);
            if constexpr (std::endian::native == std::endian::big) word = __builtin_bswap64(word);
            bits_ |= word << count_;
            at_ += (63 - count_) >> 3;
            count_ |= 56;
            return true;
        }
        for (; count_ < 56; count_ += 8) {
            if (at_ < end_) bits_ |= std::uint64_t(*at_++) << count_;
            else ++past_;
        }
        // At most seven of the zero bytes are still unread.
        return past_ < 8;
    }
    std::uint64_t peek() const { return bits_; }
    void drop(unsigned n) {
        bits_ >>= n;
        count_ -= n;
    }
    unsigned take(unsigned n) {
        auto value = static_cast<unsigned>(bits_ & ((std::uint64_t(1) << n) - 1));
        drop(n);
        return value;
    }
    // The next whole byte, where a stored block or the stream's end is; null past the end.
    const std::uint8_t* align() {
        const std::uint8_t* at = at_ + past_ - count_ / 8;
        bits_ = 0;
        count_ = 0;
        past_ = 0;
        if (at > end_) return nullptr;
        at_ = at;
        return at;
    }
    void restart(const std::uint8_t* at) { at_ = at; }
    const std::uint8_t* end() const { return end_; }

private:
    const std::uint8_t* at_;
    const std::uint8_t* end_;
    std::uint64_t bits_ = 0;
    unsigned count_ = 0;
    std::size_t past_ = 0;
};

// ---- Huffman codes ----

// A decode table entry: the bits the symbol takes (its code, and the extra bits of a length or
// a distance), its code's own length, what it is, and the symbol.
enum Kind : std::uint32_t { kSymbol = 0, kLength = 1, kEnd = 2, kLonger = 3, kInvalid = 4 };
constexpr std::uint32_t make_entry(Kind kind, unsigned symbol, unsigned code_bits, unsigned extra) {
    return (code_bits + extra) | code_bits << 8 | std::uint32_t(kind) << 12 | std::uint32_t(symbol) << 16;
}
constexpr unsigned taken(std::uint32_t entry) { return entry & 0x3F; }
constexpr unsigned code_bits(std::uint32_t entry) { return (entry >> 8) & 0xF; }
constexpr Kind kind_of(std::uint32_t entry) { return static_cast<Kind>((entry >> 12) & 0x7); }
constexpr unsigned symbol_of(std::uint32_t entry) { return entry >> 16; }

enum class Alphabet { code_lengths, literals, distances };

// What a symbol of the alphabet is to zlib: the fixed codes' symbols past the alphabets, which
// only they can send, are invalid.
constexpr std::uint32_t meaning(Alphabet alphabet, unsigned symbol, unsigned bits) {
    switch (alphabet) {
    case Alphabet::code_lengths: return make_entry(kSymbol, symbol, bits, 0);
    case Alphabet::literals:
        if (symbol < kEndOfBlock) return make_entry(kSymbol, symbol, bits, 0);
        if (symbol == kEndOfBlock) return make_entry(kEnd, symbol, bits, 0);
        if (symbol < kMostLiteralCodes) return make_entry(kLength, symbol, bits, kLengthExtra[symbol - 257]);
        return make_entry(kInvalid, symbol, bits, 0);
    case Alphabet::distances:
        if (symbol < kMostDistanceCodes) return make_entry(kSymbol, symbol, bits, kDistanceExtra[symbol]);
        return make_entry(kInvalid, symbol, bits, 0);
    }
    return make_entry(kInvalid, 0, 0, 0);
}

// A code's table of its first kBits bits; longer codes are decoded a bit at a time.
template <Alphabet A, int kBits, int kSymbols>
class Code {
public:
    // False where zlib refuses the lengths: a code over-subscribed, or incomplete other than as
    // no code at all or one code of one bit for literals and distances (the bits no code has
    // are invalid).
    bool build(const std::uint8_t* lengths, int symbols) {
        std::uint16_t count[16] = {};
        for (int s = 0; s < symbols; ++s) ++count[lengths[s]];
        count[0] = 0;
        int left = 1, longest = 0;
        for (int bits = 1; bits <= 15; ++bits) {
            left = (left << 1) - count[bits];
            if (left < 0) return false;
            if (count[bits]) longest = bits;
        }
        if (left > 0 && (A == Alphabet::code_lengths || longest > 1)) return false;
        std::memcpy(count_, count, sizeof count_);
        std::uint16_t offset[16] = {};
        for (int bits = 1; bits < 15; ++bits) offset[bits + 1] = static_cast<std::uint16_t>(offset[bits] + count[bits]);
        table_.fill(make_entry(kInvalid, 0, 0, 0));
        // Canonical codes, each written at its bit-reversed place and every place above it
        // that shares its bits.
        unsigned next[16] = {};
        for (unsigned bits = 1, code = 0; bits <= 15; ++bits) next[bits] = code = (code + count[bits - 1]) << 1;
        for (int s = 0; s < symbols; ++s) {
            const unsigned bits = lengths[s];
            if (!bits) continue;
            sorted_[offset[bits]++] = static_cast<std::uint16_t>(s);
            const unsigned code = next[bits]++;
            unsigned reversed = 0;
            for (unsigned b = 0; b < bits; ++b) reversed |= ((code >> b) & 1u) << (bits - 1 - b);
            if (bits <= kBits) {
                const std::uint32_t entry = meaning(A, static_cast<unsigned>(s), bits);
                for (unsigned at = reversed; at < table_.size(); at += 1u << bits) table_[at] = entry;
            } else {
                table_[reversed & (table_.size() - 1)] = make_entry(kLonger, 0, 0, 0);
            }
        }
        return true;
    }

    // A literal code's steps: at each place of the table, the literals, and the length and the
    // distance after them, whose codes all lie in the table's bits, as one entry: kSymbol when
    // nothing of them is left to read, kLength when a distance is (with `with_distances` false
    // always, so that distances can be read for their values). Where no literal or length fits,
    // the first symbol's own entry.
    template <class Distances>
    void link(const Distances& distances, bool with_distances) {
        static_assert(A == Alphabet::literals);
        for (unsigned at = 0; at < table_.size(); ++at) {
            unsigned used = 0;
            Kind kind = kSymbol;
            for (;;) {
                const std::uint32_t next = table_[at >> used];
                if (taken(next) > kBits - used) break;
                if (kind_of(next) == kSymbol) {
                    used += taken(next);
                    continue;
                }
                if (kind_of(next) != kLength) break;
                used += taken(next);
                const std::uint32_t distance = distances.lookup(at >> used);
                if (!with_distances || kind_of(distance) != kSymbol || taken(distance) > kBits - used) {
                    kind = kLength;
                    break;
                }
                used += taken(distance);
            }
            steps_[at] = used ? make_entry(kind, 0, 0, used) : table_[at];
        }
    }

    std::uint32_t step(std::uint64_t bits) const { return steps_[bits & (steps_.size() - 1)]; }

    // The entry of the code that starts the bits.
    std::uint32_t decode(std::uint64_t bits) const {
        std::uint32_t entry = table_[bits & (table_.size() - 1)];
        return kind_of(entry) == kLonger ? decode_longer(bits) : entry;
    }
    std::uint32_t lookup(std::uint64_t bits) const { return table_[bits & (table_.size() - 1)]; }

    // Canonical decoding a bit at a time, for the codes the table does not hold.
    std::uint32_t decode_longer(std::uint64_t bits) const {
        for (unsigned length = 1, code = 0, first = 0, index = 0; length <= 15; ++length) {
            code |= static_cast<unsigned>(bits >> (length - 1)) & 1u;
            const unsigned count = count_[length];
            if (code - first < count) return meaning(A, sorted_[index + code - first], length);
            index += count;
            first = (first + count) << 1;
            code <<= 1;
        }
        return make_entry(kInvalid, 0, 0, 0);
    }

private:
    std::array<std::uint32_t, std::size_t(1) << kBits> table_;
    std::array<std::uint32_t, A == Alphabet::literals ? std::size_t(1) << kBits : 0> steps_;
    std::uint16_t count_[16] = {};
    std::uint16_t sorted_[kSymbols] = {};
};

constexpr int kLiteralBits = 11, kDistanceBits = 8;
using LiteralCode = Code<Alphabet::literals, kLiteralBits, kFixedLiteralCodes>;
using DistanceCode = Code<Alphabet::distances, kDistanceBits, kFixedDistanceCodes>;
using CodeLengthCode = Code<Alphabet::code_lengths, 7, kCodeLengthCodes>;

// The fixed codes, with the literals' steps over distances and without (for a small window).
struct FixedCodes {
    LiteralCode literals, literals_alone;
    DistanceCode distances;
    FixedCodes() {
        std::uint8_t lengths[kFixedLiteralCodes];
        std::memset(lengths, 5, kFixedDistanceCodes);
        (void)distances.build(lengths, kFixedDistanceCodes);
        std::memset(lengths, 8, 144);
        std::memset(lengths + 144, 9, 112);
        std::memset(lengths + 256, 7, 24);
        std::memset(lengths + 280, 8, 8);
        (void)literals.build(lengths, kFixedLiteralCodes);
        literals_alone = literals;
        literals.link(distances, true);
        literals_alone.link(distances, false);
    }
};

const FixedCodes& fixed_codes() {
    static const FixedCodes codes;
    return codes;
}

// ---- Blocks ----

// A block's codes through its end: false at a symbol zlib refuses, or (with a window smaller
// than the stream) a distance past the window.
template <bool kCheckDistances>
__attribute__((always_inline)) inline bool read_codes(Bits& stream, const LiteralCode& literals,
                                                      const DistanceCode& distances, std::size_t window) {
    // The reader's state in registers: the tables' loads could otherwise be its own fields.
    Bits in = stream;
    struct Keep {
        Bits& stream;
        Bits& in;
        ~Keep() { stream = in; }
    } keep{stream, in};
    if (!in.refill()) return false;
    std::uint32_t entry = literals.step(in.peek());
    for (;;) {
        // 56 bits are buffered at the entry: enough for a length code of the table's bits with
        // its extra bits and any distance code with its own.
        if (kind_of(entry) == kSymbol) [[likely]] {
            in.drop(taken(entry));
        } else if (kind_of(entry) == kLength) {
            in.drop(taken(entry));
            const std::uint32_t distance = distances.decode(in.peek());
            if (kind_of(distance) != kSymbol) return false;
            if constexpr (kCheckDistances) {
                const unsigned symbol = symbol_of(distance), bits = code_bits(distance);
                const std::size_t value =
                    kDistanceBase[symbol] + ((in.peek() >> bits) & ((1u << kDistanceExtra[symbol]) - 1));
                if (value > window) return false;
            }
            in.drop(taken(distance));
        } else if (kind_of(entry) == kLonger) {
            // A code longer than the table's bits, with whatever follows it, after a refill.
            if (!in.refill()) return false;
            entry = literals.decode_longer(in.peek());
            continue;
        } else {
            if (kind_of(entry) != kEnd) return false;
            in.drop(taken(entry));
            return true;
        }
        if (!in.refill()) return false;
        entry = literals.step(in.peek());
    }
}

bool read_block_codes(Bits& in, const LiteralCode& literals, const DistanceCode& distances, std::size_t window,
                      bool check_distances) {
    return check_distances ? read_codes<true>(in, literals, distances, window)
                           : read_codes<false>(in, literals, distances, window);
}

bool read_fixed_block(Bits& in, std::size_t window, bool check_distances) {
    const FixedCodes& fixed = fixed_codes();
    return read_block_codes(in, check_distances ? fixed.literals_alone : fixed.literals, fixed.distances, window,
                            check_distances);
}

// A dynamic block's header, as zlib reads it, into its two codes.
bool read_header(Bits& in, LiteralCode& literals, DistanceCode& distances, bool check_distances) {
    if (!in.refill()) return false;
    const unsigned literal_count = in.take(5) + 257, distance_count = in.take(5) + 1, length_count = in.take(4) + 4;
    if (literal_count > kMostLiteralCodes || distance_count > kMostDistanceCodes) return false;
    std::uint8_t lengths[kMostLiteralCodes + kMostDistanceCodes] = {};
    for (unsigned i = 0; i < length_count; ++i) {
        if (i % 8 == 0 && !in.refill()) return false;
        lengths[kCodeLengthOrder[i]] = static_cast<std::uint8_t>(in.take(3));
    }
    CodeLengthCode code_lengths;
    if (!code_lengths.build(lengths, kCodeLengthCodes)) return false;
    const unsigned total = literal_count + distance_count;
    for (unsigned have = 0; have < total;) {
        if (!in.refill()) return false;
        const std::uint32_t entry = code_lengths.lookup(in.peek());
        if (kind_of(entry) != kSymbol) return false;
        in.drop(taken(entry));
        const unsigned symbol = symbol_of(entry);
        if (symbol < 16) {
            lengths[have++] = static_cast<std::uint8_t>(symbol);
            continue;
        }
        unsigned value = 0, repeat;
        if (symbol == 16) {
            if (have == 0) return false;
            value = lengths[have - 1];
            repeat = 3 + in.take(2);
        } else if (symbol == 17) {
            repeat = 3 + in.take(3);
        } else {
            repeat = 11 + in.take(7);
        }
        if (have + repeat > total) return false;
        std::memset(lengths + have, static_cast<int>(value), repeat);
        have += repeat;
    }
    if (lengths[kEndOfBlock] == 0) return false;
    if (!literals.build(lengths, static_cast<int>(literal_count)) ||
        !distances.build(lengths + literal_count, static_cast<int>(distance_count)))
        return false;
    literals.link(distances, !check_distances);
    return true;
}

} // namespace

bool zlib_takes(std::string_view stream, std::size_t size) {
    if (stream.size() < 6) return false;
    const auto* p = reinterpret_cast<const std::uint8_t*>(stream.data());
    // The header libdeflate has read; zlib, as libpng asks it, keeps the window it declares.
    if ((p[0] & 0x0F) != 8 || (p[0] >> 4) > 7 || (p[1] & 0x20) || (unsigned(p[0]) << 8 | p[1]) % 31 != 0) return false;
    const std::size_t window = std::size_t(1) << ((p[0] >> 4) + 8);
    // A distance goes back no further than the bytes before it: only a window smaller than
    // the stream's bytes needs its distances read.
    const bool check_distances = window < size && window < 32768;
    Bits in(p + 2, p + stream.size() - 4);
    LiteralCode literals;
    DistanceCode distances;
    for (bool final = false; !final;) {
        if (!in.refill()) return false;
        final = in.take(1) != 0;
        switch (in.take(2)) {
        case 0: {
            const std::uint8_t* at = in.align();
            if (!at || in.end() - at < 4) return false;
            const unsigned length = at[0] | unsigned(at[1]) << 8, complement = at[2] | unsigned(at[3]) << 8;
            if (length != (~complement & 0xFFFF) || std::size_t(in.end() - at - 4) < length) return false;
            in.restart(at + 4 + length);
            break;
        }
        case 1:
            if (!read_fixed_block(in, window, check_distances)) return false;
            break;
        case 2:
            if (!read_header(in, literals, distances, check_distances) ||
                !read_block_codes(in, literals, distances, window, check_distances))
                return false;
            break;
        default: return false;
        }
    }
    // The stream ends where libdeflate found its end: at the Adler-32.
    return in.align() == in.end();
}

} // namespace nalvo::clipboard
