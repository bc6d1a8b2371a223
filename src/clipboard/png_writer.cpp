#include "clipboard/png_writer.hpp"

#include <libdeflate.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "clipboard/deflate_alphabet.hpp"

namespace nalvo::clipboard {

namespace {

// ---- Deflate's alphabets (RFC 1951) ----

using namespace deflate;
constexpr int kMaxCodeBits = 15;
// Literal and length codes are held to 12 bits, so that four literals go in one store; only the
// rarest symbols of a block pay for it, a bit or two each.
constexpr int kMaxLiteralBits = 12;
constexpr int kMaxCodeLengthBits = 7;
constexpr std::size_t kMinMatch = 3, kMaxMatch = 258, kWindow = 32768;

// The length symbol's index (0 to 28) of each match length.
constexpr std::array<std::uint8_t, kMaxMatch + 1> kLengthIndex = [] {
    std::array<std::uint8_t, kMaxMatch + 1> index{};
    for (std::size_t length = kMinMatch, code = 0; length <= kMaxMatch; ++length) {
        while (code + 1 < 29 && kLengthBase[code + 1] <= length) ++code;
        index[length] = static_cast<std::uint8_t>(code);
    }
    return index;
}();

// The distance symbol (0 to 29) of each distance the window allows.
constexpr std::array<std::uint8_t, kWindow + 1> kDistanceIndex = [] {
    std::array<std::uint8_t, kWindow + 1> index{};
    for (std::size_t distance = 1, code = 0; distance <= kWindow; ++distance) {
        while (code + 1 < kDistanceSymbols && kDistanceBase[code + 1] <= distance) ++code;
        index[distance] = static_cast<std::uint8_t>(code);
    }
    return index;
}();

// ---- Huffman codes ----

// Code lengths of at most max_bits bits for the frequencies: Huffman's, unless the limit binds,
// then lengthened as zlib and miniz do. At least two symbols get a code, so every code is
// complete, as decoders want.
void build_lengths(const std::uint32_t* frequency, int symbols, int max_bits, std::uint8_t* lengths) {
    std::vector<std::pair<std::uint32_t, int>> leaves;  // (frequency, symbol), rarest first
    for (int s = 0; s < symbols; ++s)
        if (frequency[s]) leaves.emplace_back(frequency[s], s);
    for (int s = 0; leaves.size() < 2; ++s)
        if (!frequency[s]) leaves.emplace_back(1, s);
    std::sort(leaves.begin(), leaves.end());
    const std::size_t count = leaves.size(), nodes = 2 * count - 1;
    // Two queues: the sorted leaves, and the merged nodes, which come out sorted too.
    std::vector<std::uint64_t> weight(nodes);
    std::vector<std::size_t> parent(nodes, 0);
    for (std::size_t i = 0; i < count; ++i) weight[i] = leaves[i].first;
    std::size_t next_leaf = 0, next_node = count;
    auto lightest = [&](std::size_t made) {
        if (next_leaf < count && (next_node >= made || weight[next_leaf] <= weight[next_node])) return next_leaf++;
        return next_node++;
    };
    for (std::size_t made = count; made < nodes; ++made) {
        std::size_t a = lightest(made), b = lightest(made);
        weight[made] = weight[a] + weight[b];
        parent[a] = parent[b] = made;
    }
    // A node's depth from its parent's, which always comes later.
    std::vector<std::size_t> depth(nodes, 0);
    std::vector<std::size_t> per_length(std::max<std::size_t>(count, max_bits) + 1, 0);
    for (std::size_t i = nodes - 1; i-- > 0;) depth[i] = depth[parent[i]] + 1;
    for (std::size_t i = 0; i < count; ++i) ++per_length[std::min<std::size_t>(depth[i], max_bits)];
    // Codes cut to max_bits overdraw the code space; lengthening a shorter code pays one unit back.
    std::uint64_t space = 0;
    for (int bits = 1; bits <= max_bits; ++bits) space += std::uint64_t(per_length[bits]) << (max_bits - bits);
    for (; space > (std::uint64_t(1) << max_bits); --space) {
        --per_length[max_bits];
        for (int bits = max_bits - 1; bits > 0; --bits)
            if (per_length[bits]) {
                --per_length[bits];
                per_length[bits + 1] += 2;
                break;
            }
    }
    std::fill(lengths, lengths + symbols, 0);
    std::size_t at = 0;
    for (int bits = max_bits; bits > 0; --bits)
        for (std::size_t k = 0; k < per_length[bits]; ++k)
            lengths[leaves[at++].second] = static_cast<std::uint8_t>(bits);
}

// Canonical codes for the lengths, bit-reversed: deflate writes codes from their first bit.
void assign_codes(const std::uint8_t* lengths, int symbols, std::uint16_t* codes) {
    int per_length[kMaxCodeBits + 1] = {};
    for (int s = 0; s < symbols; ++s) ++per_length[lengths[s]];
    per_length[0] = 0;
    int next[kMaxCodeBits + 1] = {};
    for (int bits = 1, code = 0; bits <= kMaxCodeBits; ++bits) {
        code = (code + per_length[bits - 1]) << 1;
        next[bits] = code;
    }
    for (int s = 0; s < symbols; ++s) {
        int bits = lengths[s];
        if (!bits) continue;
        unsigned code = static_cast<unsigned>(next[bits]++), reversed = 0;
        for (int b = 0; b < bits; ++b) reversed |= ((code >> b) & 1u) << (bits - 1 - b);
        codes[s] = static_cast<std::uint16_t>(reversed);
    }
}

// ---- Output ----

// Bits from the lowest up, into memory the caller has made room for: eight bytes past the
// end, since whole bytes are stored eight at a time, without a branch.
class BitWriter {
public:
    // Where the next whole bytes go; the bits of a partial byte stay with the writer.
    void rebase(std::uint8_t* out) { out_ = out; }
    // At most 56 bits at a time.
    void put(std::uint64_t value, int bits) {
        buffer_ |= value << count_;
        count_ += bits;
        if constexpr (std::endian::native == std::endian::little) {
            std::memcpy(out_, &buffer_, 8);
        } else {
            for (int i = 0; i < 8; ++i) out_[i] = static_cast<std::uint8_t>(buffer_ >> (8 * i));
        }
        // Fewer than 8 bits were left, so at most 7 whole bytes go out.
        const int whole = count_ >> 3;
        out_ += whole;
        buffer_ >>= 8 * whole;
        count_ &= 7;
    }
    // Pads to a whole byte.
    void align() {
        if (count_ > 0) *out_++ = static_cast<std::uint8_t>(buffer_);
        buffer_ = 0;
        count_ = 0;
    }
    void bytes(const std::uint8_t* data, std::size_t size) {
        std::memcpy(out_, data, size);
        out_ += size;
    }
    std::uint8_t* position() const { return out_; }
    // Bits written but not yet stored, fewer than 8.
    int pending() const { return count_; }

private:
    std::uint8_t* out_ = nullptr;
    std::uint64_t buffer_ = 0;
    int count_ = 0;
};

// ---- One block ----

// A block: its bytes, the matches among them in order (every other byte is a literal), and the
// symbols' frequencies.
struct Match {
    std::size_t at;  // in the block's data
    std::uint16_t length;
    std::uint16_t distance;
};

struct Block {
    const std::uint8_t* data = nullptr;
    std::size_t begin = 0, end = 0;
    std::vector<Match> matches;
    std::uint32_t literal_frequency[kLiteralLengthSymbols] = {};
    std::uint32_t distance_frequency[kDistanceSymbols] = {};
};

// The same bytes at a and b, up to `limit`.
std::size_t match_length(const std::uint8_t* a, const std::uint8_t* b, std::size_t limit) {
    std::size_t n = 0;
    for (; n + 8 <= limit; n += 8) {
        std::uint64_t x, y;
        std::memcpy(&x, a + n, 8);
        std::memcpy(&y, b + n, 8);
        if (x != y) return n + static_cast<std::size_t>(std::countr_zero(x ^ y)) / 8;
    }
    while (n < limit && a[n] == b[n]) ++n;
    return n;
}

std::uint32_t load32(const std::uint8_t* p) {
    std::uint32_t value;
    std::memcpy(&value, p, 4);
    return value;
}

#if defined(__SSE2__)
// How many of the places p[0] on start no repeat of four bytes at `distance`, 13 at the most
// (16 bytes are compared): the count of places before the first that may.
std::size_t places_without_repeat(const std::uint8_t* p, std::size_t distance) {
    const __m128i here = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const __m128i before = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p - distance));
    unsigned same = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(here, before)));
    unsigned starts = same & (same >> 1) & (same >> 2) & (same >> 3) & 0x1FFF;
    return starts ? static_cast<std::size_t>(std::countr_zero(starts)) : 13;
}
constexpr std::size_t kLookAhead = 16;
#else
std::uint64_t load64(const std::uint8_t* p) {
    std::uint64_t value;
    std::memcpy(&value, p, 8);
    return value;
}

// The same eight bytes at a time: four places, none or all.
std::size_t places_without_repeat(const std::uint8_t* p, std::size_t distance) {
    constexpr std::uint64_t kOnes = 0x0101010101010101, kHigh = 0x8080808080808080;
    std::uint64_t same = load64(p) ^ load64(p - distance);
    // The high bit of each equal byte, and at times of a byte above one: a closer look costs
    // only time.
    std::uint64_t zero = (same - kOnes) & ~same & kHigh;
    if constexpr (std::endian::native == std::endian::little) zero &= (zero >> 8) & (zero >> 16) & (zero >> 24);
    else zero &= (zero << 8) & (zero << 16) & (zero << 24);
    return zero ? 0 : 4;
}
constexpr std::size_t kLookAhead = 8;
#endif

std::uint32_t hash4(std::uint32_t bytes) { return (bytes * 2654435761u) >> (32 - 15); }

// Greedy matching of data[begin, end): data[0, begin) is what the stream holds before it, at
// most one row. Runs (the byte before) and repeats of the row above are tried everywhere, many
// places at a time; any other earlier repeat (a screen's glyphs) through a table of where four
// bytes were last seen, asked less often the longer it finds nothing, as LZ4 does. A photo,
// nearly all literals, so costs little more than its histogram.
// Where four bytes were last seen, as places in the whole stream (one up, so that 0 is none),
// and how long the table has found nothing; both carry over from block to block.
struct RepeatTable {
    std::vector<std::uint32_t> last_seen = std::vector<std::uint32_t>(std::size_t(1) << 15);
    unsigned misses = 0;
};

void tokenize(const std::uint8_t* data, std::size_t begin, std::size_t end, std::size_t row, std::size_t stream_at,
              Block& block, RepeatTable& table) {
    block.data = data;
    block.begin = begin;
    block.end = end;
    block.matches.clear();
    std::fill(std::begin(block.distance_frequency), std::end(block.distance_frequency), 0);
    // Every byte counted as a literal first, in four tables by position so that a repeated byte
    // does not wait on its own count; a match takes its bytes back below.
    std::uint32_t counts[4][256] = {};
    std::size_t k = begin;
    for (; k + 4 <= end; k += 4) {
        ++counts[0][data[k]];
        ++counts[1][data[k + 1]];
        ++counts[2][data[k + 2]];
        ++counts[3][data[k + 3]];
    }
    for (; k < end; ++k) ++counts[0][data[k]];
    std::uint32_t* literal = block.literal_frequency;
    std::fill(literal, literal + kLiteralLengthSymbols, 0);
    // data[0] is the stream's byte stream_at; what lies before it is gone from the buffer.
    const std::size_t first_kept = stream_at + 1;
    // Places past 32 bits are not kept: an image that large (only a caller's own, never a
    // decoded one) goes without far repeats.
    const bool searchable = stream_at + end < 0xFFFFFFFFu;

    const bool rows = row <= kWindow;
    // Where the many-place test may look a row back and far enough ahead.
    const std::size_t fast_from = std::max(begin, rows ? row : std::size_t(1));
    std::size_t probe = begin;  // where the table is asked next
    unsigned& misses = table.misses;
    for (std::size_t i = begin; i < end;) {
        if (i >= fast_from && end - i >= kLookAhead) {
            std::size_t clear = places_without_repeat(data + i, 1);
            if (rows) clear = std::min(clear, places_without_repeat(data + i, row));
            const std::size_t stop = std::min(i + clear, std::max(probe, i));
            if (stop > i) {
                i = stop;
                continue;
            }
        }
        std::size_t length = 0, distance = 0;
        if (i >= 1 && end - i >= 4) {
            const std::size_t limit = std::min(kMaxMatch, end - i);
            const std::uint32_t here = load32(data + i);
            auto consider = [&](std::size_t back, std::size_t at_least) {
                if (here != load32(data + i - back)) return;
                std::size_t found = match_length(data + i, data + i - back, limit);
                if (found >= at_least && found > length) {
                    length = found;
                    distance = back;
                }
            };
            consider(1, kMinMatch);
            if (rows && i >= row) consider(row, kMinMatch);
            if (i >= probe && searchable) {
                // A far repeat costs a distance code: shorter than six bytes it saves little, and a
                // photo's noise has such short ones everywhere (counted as finds, they would keep
                // the table asked at every place).
                std::uint32_t& seen = table.last_seen[hash4(here)];
                const std::size_t before = length, now = stream_at + i + 1;
                if (seen >= first_kept && now - seen <= kWindow) consider(now - seen, 6);
                seen = static_cast<std::uint32_t>(now);
                misses = length > before ? 0 : misses + 1;
                probe = i + 1 + (misses >> 5);
            }
        }
        if (!length) {
            ++i;
            continue;
        }
        block.matches.push_back({i, static_cast<std::uint16_t>(length), static_cast<std::uint16_t>(distance)});
        ++literal[257 + kLengthIndex[length]];
        ++block.distance_frequency[kDistanceIndex[distance]];
        for (std::size_t m = i; m < i + length; ++m) --counts[m & 3][data[m]];
        i += length;
        probe = std::max(probe, i);
    }
    for (int c = 0; c < 256; ++c) literal[c] = counts[0][c] + counts[1][c] + counts[2][c] + counts[3][c];
    ++literal[kEndOfBlock];
}

struct BlockCodes {
    std::uint8_t literal_lengths[kLiteralLengthSymbols] = {};
    std::uint8_t distance_lengths[kDistanceSymbols] = {};
    std::uint16_t literal_codes[kLiteralLengthSymbols] = {};
    std::uint16_t distance_codes[kDistanceSymbols] = {};
    int literal_count = 257, distance_count = 1;
    // The code lengths as the header gives them, run-length coded: a symbol of the code-length
    // code and its extra bits.
    std::vector<std::pair<std::uint8_t, std::uint8_t>> header;
    std::uint8_t header_lengths[kCodeLengthSymbols] = {};
    std::uint16_t header_codes[kCodeLengthSymbols] = {};
    int header_count = 4;
    std::uint64_t bits = 0;  // the whole block's size
};

constexpr std::uint8_t kHeaderExtraBits[kCodeLengthSymbols] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2, 3, 7};

// The literal lengths in use, then the distance lengths, as one sequence: a run may cross
// from the one to the other.
void run_length_code(BlockCodes& codes) {
    std::uint8_t all[kLiteralLengthSymbols + kDistanceSymbols];
    std::memcpy(all, codes.literal_lengths, static_cast<std::size_t>(codes.literal_count));
    std::memcpy(all + codes.literal_count, codes.distance_lengths, static_cast<std::size_t>(codes.distance_count));
    const int total = codes.literal_count + codes.distance_count;
    auto& out = codes.header;
    for (int i = 0; i < total;) {
        const std::uint8_t value = all[i];
        int run = 1;
        while (i + run < total && all[i + run] == value) ++run;
        i += run;
        if (value == 0) {
            for (; run >= 11; run -= std::min(run, 138)) out.emplace_back(18, std::min(run, 138) - 11);
            if (run >= 3) {
                out.emplace_back(17, run - 3);
                run = 0;
            }
        } else {
            out.emplace_back(value, 0);
            --run;
            for (; run >= 3; run -= std::min(run, 6)) out.emplace_back(16, std::min(run, 6) - 3);
        }
        for (; run > 0; --run) out.emplace_back(value, 0);
    }
}

BlockCodes block_codes(const Block& block) {
    BlockCodes codes;
    build_lengths(block.literal_frequency, kLiteralLengthSymbols, kMaxLiteralBits, codes.literal_lengths);
    build_lengths(block.distance_frequency, kDistanceSymbols, kMaxCodeBits, codes.distance_lengths);
    assign_codes(codes.literal_lengths, kLiteralLengthSymbols, codes.literal_codes);
    assign_codes(codes.distance_lengths, kDistanceSymbols, codes.distance_codes);
    codes.literal_count = kLiteralLengthSymbols;
    while (codes.literal_count > 257 && codes.literal_lengths[codes.literal_count - 1] == 0) --codes.literal_count;
    codes.distance_count = kDistanceSymbols;
    while (codes.distance_count > 1 && codes.distance_lengths[codes.distance_count - 1] == 0) --codes.distance_count;
    run_length_code(codes);
    std::uint32_t header_frequency[kCodeLengthSymbols] = {};
    for (auto [symbol, extra] : codes.header) ++header_frequency[symbol];
    build_lengths(header_frequency, kCodeLengthSymbols, kMaxCodeLengthBits, codes.header_lengths);
    assign_codes(codes.header_lengths, kCodeLengthSymbols, codes.header_codes);
    codes.header_count = kCodeLengthSymbols;
    while (codes.header_count > 4 && codes.header_lengths[kCodeLengthOrder[codes.header_count - 1]] == 0)
        --codes.header_count;

    std::uint64_t bits = 3 + 5 + 5 + 4 + 3 * std::uint64_t(codes.header_count);
    for (auto [symbol, extra] : codes.header) bits += codes.header_lengths[symbol] + kHeaderExtraBits[symbol];
    for (int s = 0; s < kLiteralLengthSymbols; ++s) {
        bits += std::uint64_t(block.literal_frequency[s]) * codes.literal_lengths[s];
        if (s > kEndOfBlock) bits += std::uint64_t(block.literal_frequency[s]) * kLengthExtra[s - 257];
    }
    for (int d = 0; d < kDistanceSymbols; ++d)
        bits += std::uint64_t(block.distance_frequency[d]) * (codes.distance_lengths[d] + kDistanceExtra[d]);
    codes.bits = bits;
    return codes;
}

void write_dynamic_block(BitWriter& out, const Block& block, const BlockCodes& codes, bool final) {
    out.put(final ? 1 : 0, 1);
    out.put(2, 2);  // dynamic Huffman codes
    out.put(static_cast<std::uint32_t>(codes.literal_count - 257), 5);
    out.put(static_cast<std::uint32_t>(codes.distance_count - 1), 5);
    out.put(static_cast<std::uint32_t>(codes.header_count - 4), 4);
    for (int i = 0; i < codes.header_count; ++i) out.put(codes.header_lengths[kCodeLengthOrder[i]], 3);
    for (auto [symbol, extra] : codes.header) {
        out.put(codes.header_codes[symbol], codes.header_lengths[symbol]);
        if (kHeaderExtraBits[symbol]) out.put(extra, kHeaderExtraBits[symbol]);
    }
    // Each symbol's code and, above bit 16, its length: one load a literal.
    std::uint32_t literal[kLiteralLengthSymbols], distance[kDistanceSymbols];
    for (int s = 0; s < kLiteralLengthSymbols; ++s)
        literal[s] = codes.literal_codes[s] | std::uint32_t(codes.literal_lengths[s]) << 16;
    for (int d = 0; d < kDistanceSymbols; ++d)
        distance[d] = codes.distance_codes[d] | std::uint32_t(codes.distance_lengths[d]) << 16;
    // The literals up to each match, four at a time (at most 48 bits) in one store; then it.
    auto literals = [&](std::size_t from, std::size_t to) {
        const std::uint8_t* data = block.data;
        for (; from + 4 <= to; from += 4) {
            const std::uint32_t a = literal[data[from]], b = literal[data[from + 1]], c = literal[data[from + 2]],
                                d = literal[data[from + 3]];
            const int a_end = static_cast<int>(a >> 16), b_end = a_end + static_cast<int>(b >> 16),
                      c_end = b_end + static_cast<int>(c >> 16);
            out.put((a & 0xFFFF) | std::uint64_t(b & 0xFFFF) << a_end | std::uint64_t(c & 0xFFFF) << b_end |
                        std::uint64_t(d & 0xFFFF) << c_end,
                    c_end + static_cast<int>(d >> 16));
        }
        for (; from < to; ++from) out.put(literal[data[from]] & 0xFFFF, static_cast<int>(literal[data[from]] >> 16));
    };
    std::size_t at = block.begin;
    for (const Match& match : block.matches) {
        literals(at, match.at);
        const std::size_t length = match.length;
        const int index = kLengthIndex[length];
        const std::uint32_t symbol = literal[257 + index];
        const int symbol_bits = static_cast<int>(symbol >> 16);
        out.put((symbol & 0xFFFF) | (std::uint64_t(length - kLengthBase[index]) << symbol_bits),
                symbol_bits + kLengthExtra[index]);
        const int which = kDistanceIndex[match.distance];
        const int distance_bits = static_cast<int>(distance[which] >> 16);
        out.put((distance[which] & 0xFFFF) | (std::uint64_t(match.distance - kDistanceBase[which]) << distance_bits),
                distance_bits + kDistanceExtra[which]);
        at = match.at + length;
    }
    literals(at, block.end);
    out.put(literal[kEndOfBlock] & 0xFFFF, static_cast<int>(literal[kEndOfBlock] >> 16));
}

// Stored blocks of at most 65,535 bytes each.
void write_stored_blocks(BitWriter& out, const std::uint8_t* data, std::size_t size, bool final) {
    do {
        const std::size_t part = std::min<std::size_t>(size, 65535);
        const bool last = final && part == size;
        out.put(last ? 1 : 0, 3);  // BFINAL, then 00: stored
        out.align();
        out.put(part | (~part & 0xFFFF) << 16, 32);
        out.bytes(data, part);
        data += part;
        size -= part;
    } while (size > 0);
}

std::uint64_t stored_bits(std::size_t size) {
    std::uint64_t blocks = std::max<std::size_t>(1, (size + 65534) / 65535);
    // Each: a 3-bit header padded to the byte (at worst a whole byte more), LEN and NLEN, data.
    return blocks * (8 + 8 + 32) + 8 * std::uint64_t(size);
}

// ---- The file ----

void put32be(std::string& out, std::size_t at, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) out[at + i] = static_cast<char>(value >> (24 - 8 * i));
}

void append_chunk(std::string& out, const char* type, std::string_view data) {
    std::size_t at = out.size();
    out.resize(at + 12 + data.size());
    put32be(out, at, static_cast<std::uint32_t>(data.size()));
    std::memcpy(out.data() + at + 4, type, 4);
    std::copy(data.begin(), data.end(), out.data() + at + 8);
    put32be(out, at + 8 + data.size(),
            static_cast<std::uint32_t>(libdeflate_crc32(0, out.data() + at + 4, 4 + data.size())));
}

// Each sample minus the same sample of the pixel before (Sub, filter type 1), sixteen at a time.
void sub_filter(std::uint8_t* out, const std::uint8_t* row, std::size_t stride, std::size_t pixel_bytes) {
    using Bytes16 = std::uint8_t __attribute__((vector_size(16)));
    out[0] = 1;
    ++out;
    const std::size_t first = std::min(pixel_bytes, stride);
    std::memcpy(out, row, first);
    std::size_t x = first;
    for (; x + 16 <= stride; x += 16) {
        Bytes16 here, before;
        std::memcpy(&here, row + x, 16);
        std::memcpy(&before, row + x - pixel_bytes, 16);
        here -= before;
        std::memcpy(out + x, &here, 16);
    }
    for (; x < stride; ++x) out[x] = static_cast<std::uint8_t>(row[x] - row[x - pixel_bytes]);
}

} // namespace

std::string write_png(const DecodedImage& image) {
    static constexpr int kColorTypes[] = {0, 4, 2, 6};  // grey, grey and alpha, RGB, RGBA
    const std::size_t pixel_bytes = image.channels * image.bit_depth / 8;
    const std::size_t stride = std::size_t(image.width) * pixel_bytes, row = stride + 1;

    std::string out("\x89PNG\r\n\x1a\n", 8);
    // A quarter of a MiB of rows per block. As much room as stored blocks would take, with the
    // writer's slack: no block takes more, so the output never moves.
    const std::size_t rows_per_block = std::max<std::size_t>(1, (256 << 10) / row);
    const std::size_t blocks = (image.height + rows_per_block - 1) / rows_per_block;
    out.reserve(64 + blocks * (stored_bits(rows_per_block * row) / 8 + 16));
    std::string header(13, '\0');
    put32be(header, 0, image.width);
    put32be(header, 4, image.height);
    header[8] = static_cast<char>(image.bit_depth);
    header[9] = static_cast<char>(kColorTypes[image.channels - 1]);
    append_chunk(out, "IHDR", header);

    const std::size_t idat = out.size();
    out.resize(idat + 8);
    std::memcpy(out.data() + idat + 4, "IDAT", 4);
    out.push_back(0x78);  // deflate, 32 KiB window
    out.push_back(0x01);  // no dictionary, fastest compression
    std::size_t written = out.size();

    // A block's first row may repeat the last row of the block before, which stays in front.
    RepeatTable table;
    std::size_t stream = 0;  // of the block's first new byte
    std::vector<std::uint8_t> buffer(row * (rows_per_block + 1));
    Block block;
    BitWriter writer;
    std::uint32_t adler = 1;
    std::size_t carried = 0;
    const auto* pixels = reinterpret_cast<const std::uint8_t*>(image.pixels.data());
    for (std::uint32_t y = 0; y < image.height; y += static_cast<std::uint32_t>(rows_per_block)) {
        const std::size_t rows = std::min<std::size_t>(rows_per_block, image.height - y);
        for (std::size_t k = 0; k < rows; ++k)
            sub_filter(buffer.data() + carried + k * row, pixels + (y + k) * stride, stride, pixel_bytes);
        const std::size_t size = rows * row;
        const std::uint8_t* data = buffer.data() + carried;
        adler = static_cast<std::uint32_t>(libdeflate_adler32(adler, data, size));
        tokenize(buffer.data(), carried, carried + size, row, stream - carried, block, table);
        const BlockCodes codes = block_codes(block);
        const bool final = y + rows == image.height;
        const std::uint64_t stored = stored_bits(size);
        const bool store = stored <= codes.bits;
        // Room for the block, not filled first: every byte up to the writer's end is written.
        out.resize_and_overwrite(written + (writer.pending() + (store ? stored : codes.bits)) / 8 + 16,
                                 [](char*, std::size_t size) { return size; });
        writer.rebase(reinterpret_cast<std::uint8_t*>(out.data()) + written);
        if (store) write_stored_blocks(writer, data, size, final);
        else write_dynamic_block(writer, block, codes, final);
        if (final) writer.align();
        written = static_cast<std::size_t>(writer.position() - reinterpret_cast<std::uint8_t*>(out.data()));
        std::memmove(buffer.data(), data + size - row, row);
        carried = row;
        stream += size;
    }
    out.resize(written + 4);
    put32be(out, written, adler);
    put32be(out, idat, static_cast<std::uint32_t>(out.size() - idat - 8));
    const std::uint32_t crc =
        static_cast<std::uint32_t>(libdeflate_crc32(0, out.data() + idat + 4, out.size() - idat - 4));
    out.resize(out.size() + 4);
    put32be(out, out.size() - 4, crc);
    append_chunk(out, "IEND", {});
    return out;
}

} // namespace nalvo::clipboard
