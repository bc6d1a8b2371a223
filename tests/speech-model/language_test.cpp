// Locale to language code, the supported codes and the runtime's version text.
#include <gtest/gtest.h>
#include <whisper.h>

#include <speech_runtime/recognizer.hpp>

namespace {

// A locale is lowercased and cut at its first '-' or '_'; then "fil" maps to "tl", "jv" maps to
// "jw", and full language names are accepted. A NUL byte before the separator makes the input
// invalid, while one after the separator is cut away with the region.
TEST(NormalizeSpeechLanguage, Table) {
    struct Case {
        std::string locale;
        const char* code;  // nullptr: "unsupported_language"
    };
    const Case cases[] = {
        {"en-US", "en"},
        {"pt_BR", "pt"},
        {"FIL-PH", "tl"},
        {"jv", "jw"},
        {"Jv_ID", "jw"},
        {"english", "english"},
        {"EN", "en"},
        {"zh-Hant-TW", "zh"},
        {"", nullptr},
        {"-US", nullptr},
        {"xx", nullptr},
        {"yue", nullptr},        // identifier 99: no token for it in a 51,865 vocabulary
        {"cantonese", nullptr},  // the same language by its name
        {std::string("e\0n-US", 6), nullptr},
        {std::string("en-\0US", 6), "en"},
        {"\xff\xfe", nullptr},
    };
    // SCOPED_TRACE attaches the locale to every failure inside this iteration, including failures
    // from ASSERT.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.locale);
        const auto code = speech::normalize_speech_language(c.locale);
        if (c.code) {
            ASSERT_TRUE(code.has_value()) << code.error();
            EXPECT_EQ(*code, c.code);
        } else {
            ASSERT_FALSE(code.has_value());
            EXPECT_EQ(code.error(), "unsupported_language");
        }
    }
}

// The list holds 99 codes in identifier order, from "en" to "su". The loop checks that the
// normaliser accepts every code in that list.
TEST(SupportedSpeechLocales, TheNinetyNineCodesInIdentifierOrder) {
    const auto codes = speech::supported_speech_locales();
    ASSERT_EQ(codes.size(), 99u);
    EXPECT_EQ(codes.front(), "en");
    EXPECT_EQ(codes[1], "zh");
    EXPECT_EQ(codes.back(), "su");
    for (const auto& code : codes) EXPECT_TRUE(speech::normalize_speech_language(code).has_value()) << code;
}

// The version text must contain exactly one '/', and each side must be a name and a version joined
// by a space that is neither first nor last. The total length must be exactly 39 characters.
TEST(SpeechRuntimeVersion, TwoNameVersionPairsIn39Characters) {
    const std::string version = speech::speech_runtime_version();
    EXPECT_EQ(version.size(), 39u);
    const auto slash = version.find('/');
    ASSERT_NE(slash, std::string::npos);
    EXPECT_EQ(version.find('/', slash + 1), std::string::npos);
    for (const std::string& pair : {version.substr(0, slash), version.substr(slash + 1)}) {
        const auto space = pair.find(' ');
        ASSERT_NE(space, std::string::npos) << pair;
        EXPECT_GT(space, 0u) << pair;
        EXPECT_LT(space + 1, pair.size()) << pair;
    }
    // The text names the whisper.cpp that is linked.
    EXPECT_NE(version.find(std::string(" ") + whisper_version() + "/"), std::string::npos) << whisper_version();
}

} // namespace
