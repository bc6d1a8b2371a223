// Verification and loading of the model file, the thread count and the engine slot.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "model_fixtures.hpp"

namespace {

using speech::ModelSpec;
using namespace speech_test;

// How a file on disk differs from what its model_spec expects.
enum class Damage { none, one_short, one_long, byte_flipped, missing, directory };

// One row of the damage table: its name serves both as the trace label and as the file name under
// the scratch folder, and accepted says whether verification and loading must both succeed.
struct DamageCase {
    const char* name;
    Damage damage;
    bool accepted;
};

// Puts `bytes` at `path` damaged as asked; the model_spec always describes the undamaged bytes.
void place(const std::filesystem::path& path, std::string bytes, Damage damage) {
    // Each damage changes exactly one thing against the spec: one byte fewer, one byte more, one
    // bit in the middle byte, no file at all, or a folder under the file's name. The last two
    // return before anything is written.
    switch (damage) {
    case Damage::none: break;
    case Damage::one_short: bytes.pop_back(); break;
    case Damage::one_long: bytes.push_back('\0'); break;
    // XOR with 0x01 keeps the size and changes one bit, so only the digest can tell. For a 10-byte
    // input it is bytes[5] that changes.
    case Damage::byte_flipped: bytes[bytes.size() / 2] ^= 0x01; break;
    case Damage::missing: return;
    case Damage::directory: std::filesystem::create_directory(path); return;
    }
    write_bytes(path, bytes);
}

// Only the intact row is accepted. Every other row expects the same repair_required from both
// calls, so the caller cannot tell one kind of damage from another.
const DamageCase kDamageCases[] = {
    {"intact", Damage::none, true},
    {"one byte short", Damage::one_short, false},
    {"one byte long", Damage::one_long, false},
    {"one byte changed", Damage::byte_flipped, false},
    {"missing", Damage::missing, false},
    {"directory in its place", Damage::directory, false},
};

// Verification and loading agree on every damage, and loading refuses it before whisper sees it.
TEST(SpeechModelFile, AcceptsOnlyTheExactBytes) {
    ScratchDir dir;
    const std::string bytes = read_bytes(model_file("tiny.bin"));  // many 64 KiB pieces
    const ModelSpec model_spec = spec_of(model_file("tiny.bin"));
    for (const DamageCase& c : kDamageCases) {
        SCOPED_TRACE(c.name);
        // Each case gets its own path, so the folder made for the directory case never stands
        // where a later case writes its file.
        const auto path = dir.path() / c.name;
        place(path, bytes, c.damage);
        const auto verified = speech::verify_speech_model(path, model_spec);
        // Loading runs on the damaged path whatever verification said, so the test shows that
        // loading refuses the damage by itself.
        const auto loaded = speech::load_speech_model(path, model_spec);
        if (c.accepted) {
            EXPECT_TRUE(verified.has_value());
            ASSERT_TRUE(loaded.has_value()) << loaded.error();
            EXPECT_NE(loaded->context, nullptr);
            // This is the same 1 to 4 range that inference_thread_count produces in its own test
            // below.
            EXPECT_GE(loaded->threads, 1);
            EXPECT_LE(loaded->threads, 4);
        } else {
            ASSERT_FALSE(verified.has_value());
            ASSERT_FALSE(loaded.has_value());
            EXPECT_EQ(verified.error(), "repair_required");
            EXPECT_EQ(loaded.error(), "repair_required");
        }
    }
}

// The spec's size of 1000 already differs from the file's, so the size comparison alone must
// decide, whatever the digest string holds.
TEST(VerifySpeechModel, RefusesAHugeFileByItsSizeWithoutReadingIt) {
    ScratchDir dir;
    const auto path = dir.path() / "huge.bin";
    const int fd = ::open(path.c_str(), O_CREAT | O_WRONLY, 0600);
    ASSERT_GE(fd, 0);
    // 64 GiB of holes: reading it would take far longer than the test's time-out.
    ASSERT_EQ(::ftruncate(fd, off_t{64} << 30), 0);
    ::close(fd);
    // The file holds 64 << 30 = 68719476736 bytes, none of them stored. Reading them to hash would
    // outlast the time-out, so both calls must answer from the size alone.
    const ModelSpec model_spec{"huge.bin", 1000, std::string(64, '0')};
    EXPECT_EQ(speech::verify_speech_model(path, model_spec).error(), "repair_required");
    EXPECT_EQ(speech::load_speech_model(path, model_spec).error(), "repair_required");
}

TEST(LoadSpeechModel, RequiresTheExpectedVocabulary) {
    struct Case {
        const char* name;
        const char* model;
        int vocab;
        bool multilingual;
        const char* expected;
    };
    // Each spec keeps the file's real size and digest from spec_of, so the byte checks pass and
    // only the vocabulary size or the multilingual flag can cause the refusal.
    const Case cases[] = {
        {"English-only model", "english.bin", 51865, true, "repair_required"},
        {"model_spec wants another size", "tiny.bin", 51864, true, "repair_required"},
        {"model_spec wants English-only", "tiny.bin", 51865, false, "repair_required"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ModelSpec model_spec = spec_of(model_file(c.model));
        model_spec.vocab = c.vocab;
        model_spec.multilingual = c.multilingual;
        const auto loaded = speech::load_speech_model(model_file(c.model), model_spec);
        ASSERT_FALSE(loaded.has_value());
        EXPECT_EQ(loaded.error(), c.expected);
    }
}

// Because the spec is made from these bytes, verification passes. whisper cannot parse them, so
// the result is model_load_failed and not repair_required, which keeps the two failures apart.
TEST(LoadSpeechModel, VerifiedBytesThatWhisperRefusesAreALoadFailure) {
    ScratchDir dir;
    const auto path = dir.path() / "not-a-model.bin";
    const std::string bytes(4096, 'x');
    write_bytes(path, bytes);
    const auto loaded = speech::load_speech_model(path, spec_of(path));
    ASSERT_FALSE(loaded.has_value());
    EXPECT_EQ(loaded.error(), "model_load_failed");
}

TEST(LoadSpeechModel, WhisperPrintsNothing) {
    // The capture spans the load, a language lookup and one transcription, so a line that whisper
    // logs in any of them makes printed non-empty.
    testing::internal::CaptureStderr();
    const auto loaded = speech::load_speech_model(model_file("hello.bin"), spec_of(model_file("hello.bin")));
    EXPECT_FALSE(speech::normalize_speech_language("xx").has_value());  // whisper logs unknown codes
    std::atomic<bool> cancel{false};
    const std::vector<float> samples(16000, 0.1f);
    if (loaded) {
        EXPECT_TRUE(speech::transcribe_window(*loaded->context, 1, samples, "en", cancel).has_value());
    }
    const std::string printed = testing::internal::GetCapturedStderr();
    // The load is asserted only after GetCapturedStderr, so a failed load does not leave stderr
    // captured for the tests that follow.
    ASSERT_TRUE(loaded.has_value()) << loaded.error();
    EXPECT_EQ(printed, "");
}

TEST(SpeechModel, ProductionSpecAndPath) {
    const ModelSpec& model_spec = speech::production_model_spec();
    EXPECT_EQ(model_spec.file_name, "ggml-base-q5_1.bin");
    EXPECT_EQ(model_spec.size, 59707625u);
    EXPECT_EQ(model_spec.sha256_hex, "422f1ae452ade6f30a004d7e5c6a43195e4433bc370bf23fac9cc591f01a8898");
    EXPECT_EQ(model_spec.vocab, 51865);
    EXPECT_TRUE(model_spec.multilingual);
    EXPECT_EQ(speech::speech_model_path("/opt/nalvo"), std::filesystem::path("/opt/nalvo/speech/ggml-base-q5_1.bin"));
    // Two calls must compare equal: every caller gets the same engine slot.
    EXPECT_EQ(speech::shared_speech_engine(), speech::shared_speech_engine());
}

TEST(Sha256FileHex, KnownDigests) {
    ScratchDir dir;
    const std::pair<std::string, const char*> cases[] = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        // Longer than one 64 KiB piece.
        {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    };
    // Every case rewrites the same file. On failure the input's size is printed instead of the
    // input, since the million-byte case is too long to show.
    for (const auto& [bytes, digest] : cases) {
        write_bytes(dir.path() / "f", bytes);
        EXPECT_EQ(speech::sha256_file_hex(dir.path() / "f").value_or("?"), digest) << bytes.size();
    }
    // A file that cannot be opened gives the same repair_required that damaged model bytes give.
    EXPECT_EQ(speech::sha256_file_hex(dir.path() / "missing").error(), "repair_required");
}

TEST(InferenceThreadCount, OneFewerThanTheProcessorsUpToFour) {
    // Processors minus one, clamped to 1 through 4. So 5 gives 4 and 16 still gives 4, while 1, 0
    // and -1 all give 1.
    const std::pair<long, int> cases[] = {{1, 1}, {2, 1}, {3, 2}, {4, 3}, {5, 4}, {16, 4}, {0, 1}, {-1, 1}};
    for (auto [processors, threads] : cases)
        EXPECT_EQ(speech::inference_thread_count(processors), threads) << processors;
}

} // namespace
