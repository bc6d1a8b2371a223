// The strict reader (depth limit, repeated keys, linear object building) as the shell runs it
// (a large text's largest container read in pieces on up to four threads), the same reader on
// two threads and on one, beside the full reader it leaves refusals to (the reader as it was
// before the fast one), a deep copy of the value it built on one thread (the value type's own
// cost of building it), nlohmann's own non-strict parse of the same text into its std::map
// object (json), into the order-keeping object the shell uses (ordered_json, whose insertion
// scans the object, so it is run only on the smaller documents), its bare syntax check
// (accept), and, where it is installed, simdjson's DOM parse (a SIMD parser that builds its own
// read-only tape, not values).
//   json_bench [runs]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include <platform/json.hpp>

#include "json_reader.hpp"

#if NALVO_BENCH_SIMDJSON
#include <simdjson.h>
#endif

namespace {

std::string object_of_keys(std::size_t count) {
    std::string text;
    text.reserve(count * 24);
    text += '{';
    char member[64];
    for (std::size_t i = 0; i < count; ++i) {
        int n = std::snprintf(member, sizeof member, "%s\"key-%zu\":%zu", i ? "," : "", i, i);
        text.append(member, static_cast<std::size_t>(n));
    }
    text += '}';
    return text;
}

// A native request's arguments at the 33 MB ceiling: records with strings, numbers and lists.
std::string records_up_to(std::size_t bytes) {
    std::string text = "{\"id\":\"r\",\"method\":\"speech.transcribe\",\"args\":{\"items\":[";
    char record[256];
    for (std::size_t i = 0; text.size() + 256 < bytes; ++i) {
        int n = std::snprintf(record, sizeof record,
                              "%s{\"name\":\"item %zu\",\"size\":%zu,\"ratio\":%zu.25,\"tags\":[\"a\",\"b\",%zu],"
                              "\"ok\":true,\"note\":null,\"text\":\"caf\\u00e9 \\\"quoted\\\" line\\n\"}",
                              i ? "," : "", i, i * 7, i % 100, i);
        text.append(record, static_cast<std::size_t>(n));
    }
    text += "]}}";
    return text;
}

// The best time of `runs` calls of `read`, each value dropped after the clock stops; the
// drop's own best time goes to `drop` when asked.
template <class Read>
double best_seconds(int runs, Read read, double* drop = nullptr) {
    double best = 1e30, best_drop = 1e30;
    for (int i = 0; i < runs; ++i) {
        auto start = std::chrono::steady_clock::now();
        std::optional value(read());
        auto read_end = std::chrono::steady_clock::now();
        value.reset();
        auto drop_end = std::chrono::steady_clock::now();
        best = std::min(best, std::chrono::duration<double>(read_end - start).count());
        best_drop = std::min(best_drop, std::chrono::duration<double>(drop_end - read_end).count());
    }
    if (drop) *drop = best_drop;
    return best;
}

void row(const char* name, const std::string& text, int runs, bool ordered) {
    double drop = 0;
    auto strict = best_seconds(
        runs, [&] { return *platform::parse_json_strict(text); }, &drop);
    auto on = [&](unsigned threads) {
        auto sharing = platform::json_reader::sharing_for(text.size(), threads);
        return best_seconds(runs, [&] { return *platform::json_reader::read_fast(text, sharing); });
    };
    auto two = on(2), one = on(1);
    auto value = *platform::parse_json_strict(text);
    auto copy = best_seconds(runs, [&] { return platform::Json(value); });
    auto full = best_seconds(runs, [&] { return platform::json_reader::read_full(text, false); });
    auto map = best_seconds(runs, [&] { return nlohmann::json::parse(text); });
    auto accept = best_seconds(runs, [&] { return nlohmann::json::accept(text); });
    double keep = ordered ? best_seconds(runs, [&] { return platform::Json::parse(text); }) : -1;
    double simd = -1;
#if NALVO_BENCH_SIMDJSON
    simdjson::dom::parser parser;
    simdjson::padded_string padded(text);
    simd = best_seconds(runs, [&] { return parser.parse(padded).error(); });
#endif
    auto seconds = [](double s) { return s < 0 ? std::string("     -  ") : std::to_string(s).substr(0, 6) + " s"; };
    bool large = text.size() > 30'000'000;
    auto rate = [&](double s) { return text.size() / s / 1e6; };
    std::printf(
        "%-22s %5.1f MB  strict %s %5.0f MB/s%s  2 threads %s %5.0f MB/s  1 thread %s %5.0f MB/s  drop %s  "
        "copy %s %5.0f MB/s  full %s  json %s  ordered_json %s  accept %s  simdjson %s\n",
        name, text.size() / 1e6, seconds(strict).c_str(), rate(strict),
        large ? (rate(strict) >= 300 ? " (goal >= 300: ok)" : " (goal >= 300: MISSED)") : "", seconds(two).c_str(),
        rate(two), seconds(one).c_str(), rate(one), seconds(drop).c_str(), seconds(copy).c_str(), rate(copy),
        seconds(full).c_str(), seconds(map).c_str(), seconds(keep).c_str(), seconds(accept).c_str(),
        seconds(simd).c_str());
}

} // namespace

int main(int argc, char** argv) {
    int runs = argc > 1 ? std::atoi(argv[1]) : 3;
    std::printf(
        "best of %d runs. The time until the value is in hand: strict is the shell's reader (%u threads on this "
        "machine for a large text), then the same on 2 threads and on 1; full the reader it leaves refusals "
        "to; json, ordered_json and accept are nlohmann's own non-strict parse, simdjson its DOM parse into "
        "its own tape. drop is the time to free strict's value, copy the time to build the same value again "
        "by copying it on one thread: what building an ordered_json of that shape costs at the least.\n",
        runs, platform::json_reader::machine_threads());
    row("20,000 unique keys", object_of_keys(20'000), runs, true);
    row("1,000,000 unique keys", object_of_keys(1'000'000), runs, false);
    row("unique keys to 33 MB", object_of_keys(1'600'000), runs, false);
    row("records to 33 MB", records_up_to(34'603'008), runs, false);
    std::string deep(512, '[');
    deep += std::string(512, ']');
    row("512 levels (the limit)", deep, runs, true);
}
