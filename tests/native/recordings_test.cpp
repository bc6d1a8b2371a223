// Retained recordings: the MIME table, the import's checks and exclusive creation, slices read
// back, the owner and document checks, and the folder's capacity (with sparse files).
#include <fstream>
#include <stdexcept>

#include "native_bridge/testing.hpp"
#include "native_fixture.hpp"
#include "windows_speech/recordings.hpp"

namespace nalvo::test {
namespace {

namespace fs = std::filesystem;

// Rows are tried in order and matching is case-sensitive. "audio/mp4; webm" resolves to webm
// because a webm row is checked before the mp4 one. Upper-case text and types missing from the
// table (aac, x-m4a, octet-stream, empty) get no extension.
TEST(RecordingMime, ExtensionTable) {
    struct Case {
        const char* mime;
        const char* extension;  // "" refused
    } cases[] = {
        {"audio/webm", "webm"},
        {"audio/webm;codecs=opus", "webm"},
        {"video/webm", "webm"},
        {"audio/mp4", "m4a"},
        {"audio/ogg", "ogg"},
        {"audio/mpeg", "mp3"},
        {"audio/flac", "flac"},
        {"audio/x-wav", "wav"},
        {"audio/wav", "wav"},
        {"audio/mp4; webm", "webm"},  // first row wins
        {"audio/aac", ""},
        {"audio/x-m4a", ""},
        {"AUDIO/WEBM", ""},
        {"application/octet-stream", ""},
        {"", ""},
    };
    // value_or("") turns a refusal into the empty string, so stored and refused rows compare the
    // same way, and the MIME text is streamed to name the failing row.
    for (const auto& c : cases) EXPECT_EQ(std::string(extension_for_mime(c.mime).value_or("")), c.extension) << c.mime;
}

// Only the x-nalvo-audio-mime header counts, and its text is kept as sent when every byte is
// printable ASCII or a tab. DEL, a non-ASCII byte, a newline or a missing header all give
// application/octet-stream, even when content-type names an audio type.
TEST(RecordingMime, HeaderMustBePrintableAscii) {
    struct Case {
        std::map<std::string, std::string> headers;
        const char* mime;
    } cases[] = {
        {{{"x-nalvo-audio-mime", "audio/webm"}}, "audio/webm"},
        {{{"x-nalvo-audio-mime", "audio/ogg;\tcodecs=opus"}}, "audio/ogg;\tcodecs=opus"},
        {{{"x-nalvo-audio-mime", "audio/webm\x7f"}}, "application/octet-stream"},
        {{{"x-nalvo-audio-mime",
           "audio/w\xc3\xa9"
           "bm"}},
         "application/octet-stream"},
        {{{"x-nalvo-audio-mime", "audio/webm\n"}}, "application/octet-stream"},
        {{{"content-type", "audio/webm"}}, "application/octet-stream"},
    };
    // The body carries no bytes, so only the headers decide the result.
    for (const auto& c : cases) EXPECT_EQ(audio_mime_from_header(platform::RawBody{{}, c.headers}), c.mime);
}

// Fixture helpers that drive the speech_stage and speech_recording commands as a given window
// label. desktop_, recordings(), rejection() and request() come from NativeFixture.
class RecordingsTest : public NativeFixture {
protected:
    // Sends size bytes where byte i is i*7 truncated to eight bits, so bytes 5, 6 and 7 are 35, 42
    // and 49, as a later read checks. A nullopt mime leaves the header out entirely.
    platform::CommandAnswer stage(const std::string& label, std::size_t size,
                                  std::optional<std::string> mime = "audio/webm") {
        platform::RawBody body{platform::Bytes(size), {}};
        for (std::size_t i = 0; i < size; ++i) body.bytes[i] = static_cast<std::uint8_t>(i * 7);
        if (mime) body.headers["x-nalvo-audio-mime"] = *mime;
        return desktop_->invoke(label, "speech_stage", std::move(body));
    }
    // Returns the identifier when the answer is a JSON string, and "" for a rejection or any other
    // answer, so callers can test empty().
    std::string staged_id(const platform::CommandAnswer& answer) {
        const auto* value = std::get_if<Json>(&answer);
        return value && value->is_string() ? value->get<std::string>() : "";
    }
    // Offset and length are passed as Json so tests can send negative and fractional values to the
    // command's argument parsing.
    platform::CommandAnswer read(const std::string& label, const std::string& id, Json offset, Json length) {
        return desktop_->invoke(label, "speech_recording",
                                Json{{"sessionId", id}, {"offset", offset}, {"length", length}});
    }
    // size_t(-1) marks an answer that is not bytes. No expected count uses it, so a rejection
    // fails the comparison instead of passing as zero bytes.
    static std::size_t body_size(const platform::CommandAnswer& answer) {
        const auto* bytes = std::get_if<platform::Bytes>(&answer);
        return bytes ? bytes->size() : static_cast<std::size_t>(-1);
    }
    // Creates an empty file and extends it with resize_file, so files over any size limit exist
    // without writing their contents. The ofstream also truncates a file already at the path.
    void sparse(const fs::path& path, std::uintmax_t size) {
        fs::create_directories(path.parent_path());
        std::ofstream(path).close();
        fs::resize_file(path, size);
    }
};

// The checks run in the order window, size, then MIME. settings is refused even with a valid body,
// zero bytes and one byte over kMaxStagedBytes share one message, and exactly kMaxStagedBytes is
// stored. The quick-capture and review windows may import as well as main.
TEST_F(RecordingsTest, ImportChecks) {
    struct Case {
        std::string label;
        std::size_t size;
        std::optional<std::string> mime;
        std::string expected;  // an extension when stored, else the rejection
    } cases[] = {
        {"settings", 10, "audio/webm", "Unsupported window"},
        {"main", 0, "audio/webm", "Recording must be under 24 MB"},
        {"main", kMaxStagedBytes + 1, "audio/webm", "Recording must be under 24 MB"},
        {"main", 10, std::nullopt, "unsupported_format"},
        {"main", 10, "audio/webm\x80", "unsupported_format"},
        {"main", 10, "AUDIO/WEBM", "unsupported_format"},
        {"main", 10, "audio/aac", "unsupported_format"},
        {"quick-nalvo", kMaxStagedBytes, "audio/webm;codecs=opus", "webm"},
        {"quick-nalvo-review-a1", 1, "audio/mp4", "m4a"},
        {"main", 10, "audio/x-wav", "wav"},
    };
    for (const auto& c : cases) {
        auto answer = stage(c.label, c.size, c.mime);
        auto id = staged_id(answer);
        // Every extension here has at most four characters and every rejection text has more, so
        // the length alone separates stored cases from refused ones.
        if (c.expected.size() <= 4) {
            ASSERT_FALSE(id.empty()) << c.label << " " << c.mime.value_or("-") << ": " << rejection(answer);
            // Stored identifiers end in 00, the step that ImportTakesTheNextFreeIdentifier traces.
            EXPECT_TRUE(id.ends_with("00")) << id;
            // The file is named after the identifier plus the extension chosen from the MIME type,
            // and it holds exactly the bytes sent.
            EXPECT_EQ(fs::file_size(recordings() / (id + "." + c.expected)), c.size);
            // The staging window becomes the recording's owner, which the owner checks on slice
            // reads rely on.
            EXPECT_EQ(is_recording_owner(id, c.label), platform::Result<bool>(true));
        } else {
            EXPECT_EQ(rejection(answer), c.expected) << c.label << " " << c.size << " " << c.mime.value_or("-");
        }
    }
    // A JSON body is refused as a whole, before the size and MIME checks.
    auto json = desktop_->invoke("main", "speech_stage", Json{{"bytes", "AAAA"}});
    EXPECT_EQ(rejection(json), "Speech import requires binary audio");
}

// With 1000 stored bytes, a slice is clipped at the end (600+600 reads 400, 0+524288 reads 1000).
// An offset equal to the size reads nothing, and one byte further answers capacity. The length
// must lie between 1 and 524288, so 0 and 524289 are invalid_recording.
TEST_F(RecordingsTest, SlicesOfAnImport) {
    auto id = staged_id(stage("main", 1000));
    ASSERT_FALSE(id.empty());
    struct Case {
        Json offset, length;
        std::size_t bytes;     // when read
        const char* rejected;  // otherwise
    } cases[] = {
        {0, 600, 600, ""},
        {600, 600, 400, ""},
        {999, 1, 1, ""},
        {1000, 1, 0, ""},
        {1001, 1, 0, "capacity"},
        {0, 0, 0, "invalid_recording"},
        {0, 524289, 0, "invalid_recording"},
        {0, 524288, 1000, ""},
    };
    for (const auto& c : cases) {
        auto answer = read("main", id, c.offset, c.length);
        if (*c.rejected) EXPECT_EQ(rejection(answer), c.rejected) << c.offset << "+" << c.length;
        else EXPECT_EQ(body_size(answer), c.bytes) << c.offset << "+" << c.length << " " << rejection(answer);
    }
    // Offset 5 with length 3 returns bytes 5*7, 6*7 and 7*7.
    auto first = std::get<platform::Bytes>(read("main", id, 5, 3));
    EXPECT_EQ(first, (platform::Bytes{35, 42, 49}));
    // A different window may not read the import, even with its identifier.
    EXPECT_EQ(rejection(read("quick-nalvo", id, 0, 10)), "Recording belongs to another window");
    // A negative offset fails unsigned 64-bit parsing, and a fractional length is refused with the
    // field named.
    EXPECT_NE(rejection(read("main", id, -1, 10)).find("expected u64"), std::string::npos);
    EXPECT_NE(rejection(read("main", id, 0, 1.5)).find("length"), std::string::npos);

    // The owner check of a transcription of the import.
    EXPECT_EQ(rejection(request("quick-nalvo", "tr-1", "speech.transcribe", {{"recordingHandle", id}})),
              "Recording belongs to another window");
    // The transcription resolves null at once, and its output arrives later as a message on this
    // channel.
    std::uint64_t channel = 0;
    EXPECT_TRUE(resolved_null(request("main", "tr-2", "speech.transcribe", {{"recordingHandle", id}}, &channel)));
    EXPECT_TRUE(wait_messages(channel, 1));
    // A new recording may not reuse the import's identifier.
    EXPECT_EQ(rejection(request("main", id, "speech.start")),
              "Recording identifier already names a retained recording");
}

// Two live recordings are started and left to settle. big-1.wav is then replaced by a sparse file
// one byte over kMaxRecordingBytes, which reads refuse as capacity. At exactly the limit, a
// 10-byte read starting 4 bytes before the end returns those 4. The test writes no file for
// gone-1, and its read answers recording_unavailable.
TEST_F(RecordingsTest, ReadsBeyondTheReadableSizeOrOfMissingFiles) {
    std::uint64_t channel = 0;
    ASSERT_TRUE(resolved_null(request("main", "big-1", "speech.start", Json::object(), &channel)));
    ASSERT_TRUE(resolved_null(request("main", "gone-1", "speech.start", Json::object())));
    ASSERT_TRUE(settle());
    sparse(recordings() / "big-1.wav", kMaxRecordingBytes + 1);
    EXPECT_EQ(rejection(read("main", "big-1", 0, 10)), "capacity");
    fs::resize_file(recordings() / "big-1.wav", kMaxRecordingBytes);
    EXPECT_EQ(body_size(read("main", "big-1", kMaxRecordingBytes - 4, 10)), 4u);
    EXPECT_EQ(rejection(read("main", "gone-1", 0, 10)), "recording_unavailable");
}

// The hook runs inside the staging write. Releasing main's document there makes the stage answer
// with a rejection, while the 64-byte file stays on disk with no owner, so even main can no longer
// read it.
TEST_F(RecordingsTest, DocumentReleasedDuringTheWriteKeepsTheFileWithoutOwner) {
    std::string written;
    nalvo::testing::set_stage_write_hook([&](const std::string& id) {
        written = id;
        release_window_document("main");  // the page reloads while the blocking task runs
    });
    auto answer = stage("main", 64);
    EXPECT_EQ(rejection(answer), "The initiating document closed; the recording remains retained locally");
    ASSERT_FALSE(written.empty());
    EXPECT_EQ(fs::file_size(recordings() / (written + ".webm")), 64u);
    EXPECT_EQ(rejection(read("main", written, 0, 10)), "Recording belongs to another window");

    // A write that throws becomes the generic storage rejection instead of escaping the command.
    nalvo::testing::set_stage_write_hook([](const std::string&) { throw std::runtime_error("disk gone"); });
    EXPECT_EQ(rejection(stage("main", 64)), "Recording storage failed");
}

// The identifier starts from the given number and steps by 100 past any name already used,
// whatever its extension. 1000.wav pushes the first import to 1100, that import pushes the second
// to 1200, and 1300.flac pushes the third to 1400. The live take keeps its content.
TEST_F(RecordingsTest, ImportTakesTheNextFreeIdentifier) {
    fs::create_directories(recordings());
    std::ofstream(recordings() / "1000.wav") << "live take";
    std::ofstream(recordings() / "1300.flac") << "earlier import";
    platform::Bytes bytes{1, 2, 3};
    EXPECT_EQ(stage_speech_audio(*app_, 1000, "audio/webm", bytes), platform::Result<std::string>("1100"));
    EXPECT_EQ(stage_speech_audio(*app_, 1000, "audio/ogg", bytes), platform::Result<std::string>("1200"));
    EXPECT_EQ(stage_speech_audio(*app_, 1300, "audio/wav", bytes), platform::Result<std::string>("1400"));
    std::ifstream kept(recordings() / "1000.wav");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), "live take");
    // recording_path finds an existing file whatever its extension.
    EXPECT_EQ(recording_path(*app_, "1000"), platform::Result<fs::path>(recordings() / "1000.wav"));
    EXPECT_EQ(recording_path(*app_, "1200"), platform::Result<fs::path>(recordings() / "1200.ogg"));
    EXPECT_EQ(fs::file_size(recordings() / "1100.webm"), 3u);
}

// Only files directly in the folder count, so 4 times the capacity nested one level down is
// ignored. The check runs before writing, so a one-byte import is accepted at capacity minus one.
// Afterwards the folder holds exactly kRecordingsCapacity bytes, which already fails the check and
// refuses the next import.
TEST_F(RecordingsTest, CapacityCountsTheFolderListingOnly) {
    sparse(recordings() / "old-take.wav", kRecordingsCapacity - 1);
    sparse(recordings() / "nested" / "huge.wav", 4 * kRecordingsCapacity);  // not descended into
    EXPECT_TRUE(check_recordings_capacity(*app_));
    auto id = staged_id(stage("main", 1));  // the folder held less than the limit when it began
    ASSERT_FALSE(id.empty());
    EXPECT_EQ(check_recordings_capacity(*app_),
              platform::Status(platform::fail("recording_capacity_save_or_remove_retained_audio")));
    EXPECT_EQ(rejection(stage("main", 1)), "recording_capacity_save_or_remove_retained_audio");
}

// Identifiers of letters, digits and hyphens are valid at any shown length, and a valid identifier
// without a file maps to a .wav path. Empty text, underscores, slashes and dots are refused.
TEST_F(RecordingsTest, RecordingPathRules) {
    struct Case {
        std::string id;
        const char* error;  // "" valid
    } cases[] = {
        {"abc-DEF-123", ""},          {std::string(300, 'x'), ""},   {"", "invalid_recording"},
        {"a_b", "invalid_recording"}, {"../x", "invalid_recording"}, {"a.wav", "invalid_recording"},
    };
    for (const auto& c : cases) {
        auto path = recording_path(*app_, c.id);
        if (*c.error) EXPECT_EQ(path, platform::Result<fs::path>(platform::fail(c.error))) << c.id;
        else EXPECT_EQ(path, platform::Result<fs::path>(recordings() / (c.id + ".wav"))) << c.id;
    }
    // A regular file where the folder belongs makes both the path lookup and an import fail with
    // recording_storage_failed. The file is removed at the end.
    fs::remove_all(recordings());
    fs::create_directories(recordings().parent_path());
    std::ofstream(recordings()) << "a file where the folder belongs";
    EXPECT_EQ(recording_path(*app_, "abc"), platform::Result<fs::path>(platform::fail("recording_storage_failed")));
    EXPECT_EQ(rejection(stage("main", 1)), "recording_storage_failed");
    fs::remove(recordings());
}

// Poisoning the staged map turns both stage and read into busy. With the owners lock also
// poisoned, the read answers kPoisoned instead, and with generations poisoned the stage does too,
// so those locks are consulted before the staged one in each path. reset_native_state restores the
// maps for later tests.
TEST_F(RecordingsTest, BrokenLocks) {
    auto id = staged_id(stage("main", 8));
    ASSERT_FALSE(id.empty());
    auto& maps = nalvo::testing::native_state();
    maps.staged.poison_for_test();
    EXPECT_EQ(rejection(stage("main", 8)), "busy");
    EXPECT_EQ(rejection(read("main", id, 0, 1)), "busy");
    maps.owners.poison_for_test();
    EXPECT_EQ(rejection(read("main", id, 0, 1)), kPoisoned);
    maps.generations.poison_for_test();
    EXPECT_EQ(rejection(stage("main", 8)), kPoisoned);
    nalvo::testing::reset_native_state();
}

} // namespace
} // namespace nalvo::test
