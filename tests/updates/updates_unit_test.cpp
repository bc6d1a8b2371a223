/*
 * Unit tests for the platform helpers (version comparison, HTTP reason phrases, strict base64
 * decoding) and for the JSON form of an update status. Each test checks results and edge cases,
 * with no shared state between tests.
 */
#include <gtest/gtest.h>

#include <platform/updater.hpp>

#include "updates/update_state.hpp"

namespace {

TEST(Versions, SemanticOrder) {
    struct Case {
        const char* a;
        const char* b;
        // Expected sign of a compared with b, or nullopt when either string is not accepted as a
        // version, such as a missing or extra part, a leading zero, or an empty pre-release.
        std::optional<int> order;
    } cases[] = {
        {"1.0.11", "1.0.10", 1},
        {"1.0.10", "1.0.10", 0},
        {"1.0.9", "1.0.10", -1},   // numeric, not text, order
        {"v1.2.0", "1.1.99", 1},
        {"2.0.0", "10.0.0", -1},
        {"1.0.10-beta", "1.0.10", -1},  // a pre-release comes before its release
        {"1.0.10-alpha.2", "1.0.10-alpha.10", -1},
        {"1.0.10-alpha", "1.0.10-alpha.1", -1},
        {"1.0.10-1", "1.0.10-alpha", -1},  // numeric identifiers first
        {"1.0.10+build.7", "1.0.10", 0},   // build metadata does not count
        {"1.0", "1.0.0", std::nullopt},
        {"1.0.0.0", "1.0.0", std::nullopt},
        {"01.0.0", "1.0.0", std::nullopt},
        {"1.0.x", "1.0.0", std::nullopt},
        {"1.0.0-", "1.0.0", std::nullopt},
        {"", "1.0.0", std::nullopt},
    };
    // On failure, both strings are printed so the failing case can be found.
    for (const auto& c : cases) EXPECT_EQ(platform::compare_versions(c.a, c.b), c.order) << c.a << " vs " << c.b;
}

TEST(HttpReasons, StandardPhrases) {
    EXPECT_EQ(platform::http_reason_phrase(404), "Not Found");
    EXPECT_EQ(platform::http_reason_phrase(500), "Internal Server Error");
    // 299 falls within the 2xx range but has no phrase, so the placeholder text comes back.
    EXPECT_EQ(platform::http_reason_phrase(299), "<unknown status code>");
}

TEST(Base64, StrictDecoding) {
    EXPECT_EQ(platform::decode_base64("aGk="), "hi");
    // Empty input decodes to an empty string rather than failing.
    EXPECT_EQ(platform::decode_base64(""), "");
    EXPECT_FALSE(platform::decode_base64("aGk"));     // padding required
    EXPECT_FALSE(platform::decode_base64("aG k="));   // no stray characters
    EXPECT_FALSE(platform::decode_base64("aGk=x"));
}

TEST(UpdateStatusJson, KeysInOrderWithNulls) {
    nalvo::UpdateStatus status;
    status.revision = 3;
    status.enabled = true;
    status.phase = "downloading";
    status.version = "1.0.11";
    // The largest 64-bit value checks that counters are printed as exact integers.
    status.downloaded = 18446744073709551615ull;
    // Unset optional fields must still appear, as null, in this fixed key order.
    EXPECT_EQ(platform::dump_json(nalvo::serialize_update_status(status)),
              R"({"revision":3,"enabled":true,"phase":"downloading","version":"1.0.11","notes":null,)"
              R"("downloaded":18446744073709551615,"total":null,"error":null})");
    status.total = 10;
    status.notes = "n";
    status.error = "e";
    // Once set, the same fields carry their values in place of null.
    auto json = nalvo::serialize_update_status(status);
    EXPECT_EQ(json["total"], 10);
    EXPECT_EQ(json["notes"], "n");
    EXPECT_EQ(json["error"], "e");
}

} // namespace
