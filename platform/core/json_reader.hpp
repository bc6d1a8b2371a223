#pragma once
// The two readers behind parse_json_strict and parse_json_document, for those and for the
// tests and fuzz targets that hold one against the other.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include <platform/json.hpp>

namespace platform::json_reader {

// A keyed hash of object keys, its key drawn once per process.
std::uint64_t key_hash(std::string_view key);

// The full reader: nlohmann's lexer under a builder that applies the rules (depth, repeated
// keys, member faults, nothing after the value) and names every refusal.
Result<JsonDocument> read_full(std::string_view text, bool member_faults);

// The fast reader, for the documents that need none of the full reader's judgement: a value
// exactly when read_full takes the text without a member fault (valid JSON within the depth
// limit, no key repeated in any object), built as read_full builds it; nothing for every other
// text, which read_full then reads and names.
std::optional<Json> read_fast(std::string_view text);

// How the fast reader shares out the elements of the container it can cut most often: in
// pieces of about `piece_bytes` of text (0: none), read by up to `threads` threads, the calling
// one among them. The one-argument form chooses by the text's size and the machine; the tests
// and fuzz targets choose small pieces, so that small texts are cut too.
struct FastSharing {
    std::size_t piece_bytes = 0;
    unsigned threads = 1;
};
std::optional<Json> read_fast(std::string_view text, FastSharing sharing);

// The fast reader's first pass alone: the element count of every container in the order they
// open (an empty one counts one), or nothing where the brackets and commas alone show the text
// is not JSON (nested deeper than the limit, a close with nothing open, a comma outside every
// container).
std::optional<std::vector<std::uint32_t>> outline_counts(std::string_view text);

// The threads the one-argument form reads a large text on: the caller and a few more, within
// the processors this process may run on.
unsigned machine_threads();

// How the one-argument form shares out a text of `bytes` on `threads` threads.
FastSharing sharing_for(std::size_t bytes, unsigned threads);

} // namespace platform::json_reader
