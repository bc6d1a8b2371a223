// The strict reader (depth limit, repeated keys, linear object building) beside nlohmann's
// own non-strict parse of the same text: into its std::map object (json), into the
// order-keeping object the shell uses (ordered_json, whose insertion scans the object, so it
// is run only on the smaller documents) and its bare syntax check (accept).
//   json_bench [runs]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include <platform/json.hpp>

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

double best_seconds(int runs, const std::function<bool()>& body) {
    double best = 1e30;
    for (int i = 0; i < runs; ++i) {
        auto start = std::chrono::steady_clock::now();
        if (!body()) return -1;
        best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    return best;
}

void row(const char* name, const std::string& text, int runs, bool ordered) {
    auto strict = best_seconds(runs, [&] { return platform::parse_json_strict(text).has_value(); });
    auto map = best_seconds(runs, [&] { return !nlohmann::json::parse(text).is_discarded(); });
    auto accept = best_seconds(runs, [&] { return nlohmann::json::accept(text); });
    double keep = ordered ? best_seconds(runs, [&] { return !platform::Json::parse(text).is_discarded(); }) : -1;
    std::printf("%-30s %9.1f MB  strict %8.3f s  json %8.3f s  ordered_json %s  accept %8.3f s\n", name,
                text.size() / 1e6, strict, map,
                ordered ? (std::to_string(keep).substr(0, 7) + " s").c_str() : "(skipped)", accept);
}

} // namespace

int main(int argc, char** argv) {
    int runs = argc > 1 ? std::atoi(argv[1]) : 3;
    std::printf("best of %d runs; strict is the shell's reader, the others nlohmann's own non-strict parse\n", runs);
    row("20,000 unique keys", object_of_keys(20'000), runs, true);
    row("1,000,000 unique keys", object_of_keys(1'000'000), runs, false);
    row("unique keys to 33 MB", object_of_keys(1'600'000), runs, false);
    row("records to 33 MB", records_up_to(34'603'008), runs, false);
    std::string deep(512, '[');
    deep += std::string(512, ']');
    row("512 levels (the limit)", deep, runs, true);
}
