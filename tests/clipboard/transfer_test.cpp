// The Transfer record as the page sends and receives it.
#include <gtest/gtest.h>

#include <platform/json.hpp>

#include "clipboard/transfer.hpp"

namespace nalvo::clipboard {
namespace {

struct DecodeCase {
    const char* name;
    const char* json;
    const char* error;  // empty when the record is accepted
};

TEST(TransferRecord, DecodesAndRefusesAsTheReaderDoes) {
    const DecodeCase cases[] = {
        {"empty items", R"({"items":[]})", ""},
        {"empty object", R"({})", "missing field `items`"},
        {"unknown key skipped", R"({"items":[],"other":1})", ""},
        {"item without files", R"({"items":[{"text":"a"}]})", ""},
        {"files null", R"({"items":[{"files":null}]})", "invalid type: null, expected a sequence"},
        {"text not a string", R"({"items":[{"text":5}]})", "invalid type: integer `5`, expected a string"},
        {"file without base64", R"({"items":[{"files":[{"name":"a","mimeType":"b"}]}]})", "missing field `base64`"},
        {"record not an object", R"({"items":["x"]})", "invalid type: string \"x\", expected struct Item"},
        {"array form", R"([[[null,"<b>",null]],"n",null])", ""},
        {"array form too long", R"([[],null,null,1])", "invalid length 4, expected fewer elements in array"},
        {"array form too short", R"([[]])", "invalid length 1, expected struct Transfer with 3 elements"},
        {"file as array", R"({"items":[{"files":[["a","b","c"]]}]})", ""},
        {"token not a string", R"({"items":[],"token":7})", "invalid type: integer `7`, expected a string"},
    };
    for (const auto& c : cases) {
        auto json = platform::parse_json_strict(c.json);
        ASSERT_TRUE(json) << c.name;
        auto transfer = decode_transfer(*json);
        if (*c.error) {
            ASSERT_FALSE(transfer) << c.name;
            EXPECT_EQ(transfer.error(), c.error) << c.name;
        } else {
            EXPECT_TRUE(transfer) << c.name << ": " << transfer.error();
        }
    }
}

TEST(TransferRecord, ArrayFormFillsTheFieldsInKeyOrder) {
    auto transfer =
        decode_transfer(*platform::parse_json_strict(R"([[["t","<b>","u",[["n","m","QQ=="]]]],"own","9"])"));
    ASSERT_TRUE(transfer) << transfer.error();
    Transfer expected{{Item{"t", "<b>", "u", {FileData{"n", "m", "QQ=="}}}}, "own", "9"};
    EXPECT_EQ(*transfer, expected);
}

TEST(TransferRecord, WritesEveryKeyInOrderWithNulls) {
    Transfer transfer{
        {Item{"a", std::nullopt, std::nullopt, {FileData{"f.png", "image/png", "AA=="}}}}, std::nullopt, "12"};
    EXPECT_EQ(
        platform::dump_json(to_json(transfer)),
        R"({"items":[{"text":"a","html":null,"url":null,"files":[{"name":"f.png","mimeType":"image/png","base64":"AA=="}]}],"nalvos":null,"token":"12"})");
    auto back = decode_transfer(to_json(transfer));
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, transfer);
}

// The write's size limit counts the compact JSON without making it: the count must be the
// writer's length for every string, escapes and invalid UTF-8 included, wherever it stands.
TEST(TransferRecord, CountsTheCompactJsonAsTheWriterWritesIt) {
    const std::string long_plain(70, 'a');
    const std::string strings[] = {
        "",
        "plain",
        "\"\\/",
        "\b\f\n\r\t",
        std::string("\x00\x01\x1f\x7f", 4),
        "\u00e9\u20ac\U0001F600",
        "\x80",
        "\xC3",
        "a\xE2\x82",
        "\xED\xA0\x80",
        "\xF4\x90\x80\x80",
        "\xC0\xAF",
        "\xE0\x80\xAF",
        "\xF0\x80\x80\xAF",
        "a\xFF"
        "b\xE2\x82\xAC"
        "c",
        long_plain,
        long_plain + "\"" + long_plain,
        std::string(31, 'x') + "\u00e9" + long_plain,
        std::string(31, 'x') + "\xE2\x82" + long_plain,
        long_plain + "\x01",
    };
    for (const auto& text : strings) {
        Transfer in_items{{Item{text, text, text, {FileData{text, text, text}}}, Item{}}, std::nullopt, std::nullopt};
        Transfer at_top{{}, text, text};
        for (const auto& transfer : {in_items, at_top})
            EXPECT_EQ(compact_json_size(transfer), platform::dump_json(to_json(transfer)).size())
                << ::testing::PrintToString(text);
    }
    EXPECT_EQ(compact_json_size(Transfer{}), platform::dump_json(to_json(Transfer{})).size());
}

// Moving the strings out of the argument reads it exactly as copying does.
TEST(TransferRecord, MovingDecodeReadsAsCopyingDecode) {
    const char* documents[] = {
        R"({"items":[{"text":"t","html":"<b>","files":[{"name":"n","mimeType":"m","base64":"QQ=="}]}],"nalvos":"o"})",
        R"([[["t",null,"u",[["n","m","QQ=="]]]],null,"9"])",
        R"({"items":[{"files":[{"name":"a","mimeType":"b"}]}]})",
        R"({"items":[{"text":5}]})",
    };
    for (const char* document : documents) {
        auto json = platform::parse_json_strict(document);
        ASSERT_TRUE(json) << document;
        auto copied = decode_transfer(*json);
        auto moved = decode_transfer(std::move(*json));
        EXPECT_EQ(copied, moved) << document;
    }
}

} // namespace
} // namespace nalvo::clipboard
