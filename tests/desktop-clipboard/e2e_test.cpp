// The shell's clipboard on a real X display (the test command starts Xvfb and a session bus
// around this binary), with xclip as the other program: the page's copy reaches xclip in each
// target, xclip's copy reaches the shell's reads in each Win32 format, a second read takes the
// store's copy, an owner that stops answering fails a read and is asked again by the next,
// and images are refused from their headers before anything is decoded.
#include <fstream>
#include <functional>
#include <iterator>

#include <gtest/gtest.h>
#include <unistd.h>

#include <platform/json.hpp>
#include <platform/url.hpp>
#include <platform/utf8.hpp>
#include <platform/win32_clipboard_formats.hpp>
#include <platform/win32_clipboard_service.hpp>

#include "clipboard/base64.hpp"
#include "clipboard/claimed_png.hpp"
#include "clipboard/image_codec.hpp"
#include "clipboard_windows/formats.hpp"
#include "host_process.hpp"
#include "support/file_bytes.hpp"

namespace desktop_clipboard {
namespace {

using namespace std::chrono_literals;
using platform::Json;

// Both paths come from build-time macros: the host is the program whose clipboard is tested, and
// xclip plays the other program.
const std::string kHost = CLIPBOARD_HOST_PATH;
const std::string kXclip = XCLIP_PATH;
// The read gives up after 2 s without progress; this leaves room for a slow machine, not for a hang.
constexpr auto kReadBound = 8s;

// Six pixels, including one half transparent and one fully transparent, so any round trip must
// keep alpha as well as colour.
const platform::RgbaImage kImage{
    3, 2, {255, 0, 0, 255, 0, 255, 0, 255, 0, 0, 255, 255, 10, 20, 30, 128, 200, 100, 50, 255, 0, 0, 0, 0}};
// Every alpha here is 255; it is the image offered as BMP.
const platform::RgbaImage kOpaque{2, 2, {255, 0, 0, 255, 0, 255, 0, 255, 0, 0, 255, 255, 9, 9, 9, 255}};

// Encodes through the shell's own encoder as 4 channels of 8 bits, and takes the result without
// checking it.
std::string png_of(const platform::RgbaImage& image) {
    return *nalvo::clipboard::encode_png(nalvo::clipboard::DecodedImage{
        image.width, image.height, 4, 8, std::string(image.rgba.begin(), image.rgba.end())});
}

// An image that fails to decode gives an empty vector, so comparing it with the expected pixels
// fails instead of dereferencing nothing.
std::vector<std::uint8_t> pixels_of_png(const std::string& png) {
    auto decoded = nalvo::clipboard::decode_image(png);
    return decoded ? nalvo::clipboard::to_rgba8(*decoded).rgba : std::vector<std::uint8_t>{};
}

// A BMP file: the file header, then the packed DIB the clipboard would hold.
std::string bmp_of(const platform::RgbaImage& image) {
    // The file header is "BM" and three little-endian 32-bit fields: the whole file size (14
    // header bytes plus the DIB), a reserved zero, and the pixel offset 54, which is 14 plus a
    // 40-byte info header.
    std::string dib = platform::win32::dib_from_rgba(image);
    std::string file = "BM";
    // Each field is written low byte first; for a 56-byte DIB, for example, the size field 70 goes
    // out as 46 00 00 00 in hex.
    for (std::uint32_t field : {static_cast<std::uint32_t>(14 + dib.size()), 0u, 54u})
        for (int shift = 0; shift < 32; shift += 8) file += static_cast<char>((field >> shift) & 0xFF);
    return file + dib;
}

using test_support::file_bytes;

// Truncates and writes the bytes as they are, in binary mode so no line endings change.
void spill(const std::filesystem::path& path, std::string_view bytes) {
    std::ofstream out(path, std::ios::binary);
    out << bytes;
}

// Each "%XY" with two characters after it becomes the byte with hex value XY, and a '%' near the
// end with fewer than two characters is copied as is; std::stoi throws on a pair that is not hex.
std::string percent_decoded(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size()) {
            out += static_cast<char>(std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16));
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

// A file URI as other programs write them: every byte but the unreserved ones escaped.
std::string file_uri(const std::filesystem::path& path) {
    std::string uri = "file://";
    for (unsigned char c : path.string()) {
        // Only ASCII letters and digits (in the default C locale) and "/-._~" pass; a space
        // becomes %20 and the UTF-8 bytes of "é" become %C3%A9.
        if (std::isalnum(c) || std::string_view("/-._~").find(static_cast<char>(c)) != std::string_view::npos) {
            uri += static_cast<char>(c);
        } else {
            // Room for '%', two hex digits and the terminating NUL.
            char escaped[4];
            std::snprintf(escaped, sizeof escaped, "%%%02X", c);
            uri += escaped;
        }
    }
    return uri;
}

// Single quotes keep a target such as text/plain;charset=utf-8 as one word for /bin/sh, where ';'
// would otherwise end the command.
std::string shell_quoted(std::string_view text) { return "'" + std::string(text) + "'"; }

// The most memory the process has held, from the kernel's count.
std::size_t peak_bytes(int pid) {
    // VmHWM is given in kB, hence the factor of 1024; 0 comes back when the file or the line is
    // missing.
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.starts_with("VmHWM:")) return std::stoull(line.substr(6)) * 1024;
    return 0;
}

class DesktopClipboard : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // The root is named by this process's pid and emptied first, so a root left from an
        // earlier run of the same pid starts clean.
        root = std::filesystem::temp_directory_path() / ("nalvo-desktop-clipboard-" + std::to_string(getpid()));
        std::filesystem::remove_all(root);
        for (const char* sub : {"run", "config", "data", "cache", "home", "files"})
            std::filesystem::create_directories(root / sub);
        // Replaces the mode with owner-only access, as a runtime directory for the session needs.
        std::filesystem::permissions(root / "run", std::filesystem::perms::owner_all);
        // Every XDG directory and HOME point into the root, so the host reads and writes none of
        // the user's settings or data.
        host = new e2e::HostProcess({kHost}, {{"XDG_RUNTIME_DIR", (root / "run").string()},
                                              {"XDG_CONFIG_HOME", (root / "config").string()},
                                              {"XDG_DATA_HOME", (root / "data").string()},
                                              {"XDG_CACHE_HOME", (root / "cache").string()},
                                              {"HOME", (root / "home").string()}});
        // The flag is kept rather than asserted here, so a host that never prints READY fails each
        // test in SetUp instead of the suite hanging.
        ready = host->wait_prefix("READY", 60s).has_value();
    }
    static void TearDownTestSuite() {
        delete host;
        std::error_code ignored;
        // Removal errors are ignored so that teardown itself never fails a run.
        std::filesystem::remove_all(root, ignored);
    }
    void SetUp() override { ASSERT_TRUE(ready) << "the clipboard host did not start"; }

    // Sends a line; the rest of the answer that starts with the verb.
    static std::string ask(const std::string& line, const std::string& verb, std::chrono::milliseconds limit = 20s) {
        // Counting lines before sending makes the wait skip earlier answers with the same verb, so
        // each call gets the answer to its own line.
        auto from = host->lines().size();
        host->send(line);
        auto answer = host->wait_prefix(verb + " ", limit, from);
        // "(no answer)" on a timeout is not an answer any caller expects, so the caller's
        // comparison fails and shows it.
        return answer ? answer->substr(verb.size() + 1) : "(no answer)";
    }
    static Json read_item(const std::string& verb = "READ") {
        // "LOOP READ" is answered with the verb READ as well, so both kinds are matched on that
        // prefix.
        auto answer = ask(verb, "READ");
        auto json = platform::parse_json_strict(answer);
        if (!json || !json->contains("items")) {
            ADD_FAILURE() << "READ answered " << answer;
            // After recording the failure, an empty object lets the caller's lookups compare
            // against null instead of throwing.
            return Json::object();
        }
        return (*json)["items"][0];
    }
    static std::optional<std::string> raw(const std::string& format) {
        auto answer = ask("RAW " + format, "RAW");
        // "none" means the store holds no such format; a reply that is not valid base64 also gives
        // nullopt.
        if (answer == "none") return std::nullopt;
        auto bytes = nalvo::clipboard::base64_decode(answer);
        return bytes ? std::optional<std::string>(*bytes) : std::nullopt;
    }
    // The host's count of fetches from another program; tests compare it before and after to see
    // whether a read went to the owner or to the store.
    static int fetches() { return std::stoi(ask("FETCHES", "FETCHES")); }
    static void write(const Json& item) {
        // Being inside a helper, a failed ASSERT here only returns from it; the test goes on.
        ASSERT_EQ(ask("WRITE " + platform::dump_json(Json{{"items", {item}}}), "WROTE"), "ok");
    }

    // What xclip reads from the clipboard in a target; none when it fails.
    static std::optional<std::string> xclip_read(const std::string& target) {
        auto out = root / "files" / "xclip.out";
        // The old output is removed first so a failed run cannot leave the bytes of an earlier
        // read behind.
        std::filesystem::remove(out);
        e2e::HostProcess xclip({"/bin/sh", "-c",
                                "exec " + kXclip + " -selection clipboard -o -t " + shell_quoted(target) + " > " +
                                    shell_quoted(out.string())},
                               {});
        // A non-zero exit, or none within 10 s, counts as a failed read whatever the file holds.
        if (xclip.wait_exit(10s) != 0) return std::nullopt;
        return file_bytes(out);
    }

    // xclip owning the clipboard with one target, until it goes; ready once the host saw it take over.
    class OtherProgram {
    public:
        OtherProgram(const std::string& target, std::string_view bytes) {
            auto in = root / "files" / "xclip.in";
            spill(in, bytes);
            // The sequence is sampled before xclip starts, so any change afterwards can only come
            // from xclip taking over.
            auto before = ask("SEQ", "SEQ");
            xclip_ = std::make_unique<e2e::HostProcess>(
                std::vector<std::string>{"/bin/sh", "-c",
                                         "exec " + kXclip + " -verbose -selection clipboard -t " +
                                             shell_quoted(target) + " -i " + shell_quoted(in.string()) + " 2>&1"},
                std::map<std::string, std::string>{});
            // xclip prints this with -verbose once it owns the selection; stderr is merged into
            // the output watched here by 2>&1.
            if (!xclip_->wait_prefix("Waiting for selection requests", 10s)) return;
            // The host's sequence is polled every 20 ms for up to 10 s; on either timeout owns
            // stays false and the test's assertion reports it.
            for (auto deadline = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < deadline;) {
                if (ask("SEQ", "SEQ") != before) {
                    owns = true;
                    return;
                }
                std::this_thread::sleep_for(20ms);
            }
        }
        ~OtherProgram() {
            if (xclip_) xclip_->resume();  // so the stop below can end it
        }
        // Once it returns true, xclip answers nothing more until it is resumed.
        bool stop_answering() { return xclip_->pause(10s); }
        void resume_answering() { xclip_->resume(); }
        int pid() const { return xclip_->pid(); }
        bool owns = false;

    private:
        std::unique_ptr<e2e::HostProcess> xclip_;
    };

    // One host serves the whole suite, so its clipboard, sequence and counters carry over between
    // tests; this is why each test reads counters at its start.
    static inline std::filesystem::path root;
    static inline e2e::HostProcess* host = nullptr;
    static inline bool ready = false;
};

// One page item the shell writes, the X target xclip reads it in, and the check on the bytes xclip
// gets.
struct Outgoing {
    const char* name;
    Json item;
    const char* target;
    std::function<void(const std::string& received)> check;
};

TEST_F(DesktopClipboard, ThePagesCopyReachesAnotherProgramInEachTarget) {
    auto staged_file =
        Json{{"name", "a b#%\u00fc.txt"}, {"mimeType", "text/plain"}, {"base64", platform::base64_encode("one")}};
    auto png_file =
        Json{{"name", "dot.png"}, {"mimeType", "image/png"}, {"base64", platform::base64_encode(png_of(kImage))}};
    auto text = [](const char* value) { return Json{{"text", value}}; };
    auto equals = [](std::string expected) { return [expected](const std::string& got) { EXPECT_EQ(got, expected); }; };
    const Outgoing cases[] = {
        {"utf8", text("h\u00e9llo \u2713 w\u00f6rld"), "UTF8_STRING", equals("h\u00e9llo \u2713 w\u00f6rld")},
        {"plain utf8", text("h\u00e9llo \u2713"), "text/plain;charset=utf-8", equals("h\u00e9llo \u2713")},
        {"latin-1", text("h\u00e9llo w\u00f6rld"), "STRING", equals("h\xE9llo w\xF6rld")},
        {"text", text("plain words"), "TEXT", equals("plain words")},
        {"html", Json{{"text", "bold"}, {"html", "<b>bold</b> caf\u00e9"}}, "text/html",
         equals("<b>bold</b> caf\u00e9")},
        {"png", Json{{"files", {png_file}}}, "image/png",
         [](const std::string& got) {
             EXPECT_EQ(pixels_of_png(got), kImage.rgba) << "the PNG decodes to the page's pixels";
         }},
        {"files", Json{{"files", {staged_file}}}, "text/uri-list",
         [](const std::string& got) {
             ASSERT_TRUE(got.starts_with("file:///")) << got;
             ASSERT_TRUE(got.ends_with("\r\n")) << got;
             EXPECT_EQ(got.find("\r\n"), got.size() - 2) << "one file, one line";
             EXPECT_NE(got.find("/a%20b%23%25%C3%BC.txt"), std::string::npos) << got;
             EXPECT_EQ(file_bytes(percent_decoded(got.substr(7, got.size() - 9))), "one");
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        write(c.item);
        auto received = xclip_read(c.target);
        ASSERT_TRUE(received) << "xclip could not read " << c.target;
        c.check(*received);
    }

    // One item carrying text, HTML and a PNG file must list every target at once.
    write(Json{{"text", "t"}, {"html", "<i>h</i>"}, {"files", {png_file}}});
    auto targets = xclip_read("TARGETS");
    ASSERT_TRUE(targets);
    for (const char* target :
         {"UTF8_STRING", "text/plain;charset=utf-8", "STRING", "TEXT", "text/html", "image/png", "text/uri-list"})
        EXPECT_NE(targets->find(std::string(target) + "\n"), std::string::npos) << target << " in\n" << *targets;
    int before = fetches();
    EXPECT_EQ(read_item()["text"], "t");
    EXPECT_EQ(fetches(), before) << "the shell's own publish is no other program's copy";
}

struct Incoming {
    const char* name;
    const char* target;
    std::string offered;
    std::function<void(const Json& item)> check;
};

TEST_F(DesktopClipboard, AnotherProgramsCopyReachesTheShellsReadsInEachFormat) {
    // The space and 'é' in this name must come through the URI escaping and back as the same path.
    auto listed = root / "files" / "x y\u00e9.txt";
    spill(listed, "xy");
    auto text_is = [](std::string expected) {
        return [expected](const Json& item) {
            EXPECT_EQ(item["text"], expected);
            // Besides the JSON item, the stored Unicode text format must decode to the same
            // string.
            EXPECT_EQ(platform::win32::text_of_unicode_bytes(raw("13").value_or("")), expected);
        };
    };
    // png_as_offered holds for a PNG that must be stored byte for byte; a BMP is converted, so
    // only its pixels are compared.
    auto image_is = [](const platform::RgbaImage& image, bool png_as_offered, std::string offered) {
        return [image, png_as_offered, offered](const Json& item) {
            ASSERT_EQ(item["files"].size(), 1u) << item.dump();
            EXPECT_EQ(item["files"][0]["name"], "image.png");
            auto png = nalvo::clipboard::base64_decode(item["files"][0]["base64"].get<std::string>());
            EXPECT_EQ(pixels_of_png(png.value_or("")), image.rgba);
            auto stored = raw("PNG");
            ASSERT_TRUE(stored);
            if (png_as_offered) {
                EXPECT_EQ(*stored, offered) << "another program's PNG is kept as it came";
            }
            EXPECT_EQ(pixels_of_png(*stored), image.rgba);
            // The bitmap format is filled too, and must carry the same pixels.
            auto dib = platform::win32::rgba_from_dib(raw("8").value_or(""));
            ASSERT_TRUE(dib);
            EXPECT_EQ(dib->rgba, image.rgba);
        };
    };
    const Incoming cases[] = {
        {"utf8", "UTF8_STRING", "h\u00e9llo \u2713 from xclip", text_is("h\u00e9llo \u2713 from xclip")},
        {"latin-1", "STRING", "caf\xE9", text_is("caf\u00e9")},
        {"html", "text/html", "<i>from xclip</i> \u00e9",
         [](const Json& item) {
             EXPECT_EQ(item["html"], "<i>from xclip</i> \u00e9");
             auto document = raw("HTML Format").value_or("");
             namespace shell = nalvo::clipboard_windows;
             auto start = shell::html_fragment_offset(document, "StartFragment:");
             auto end = shell::html_fragment_offset(document, "EndFragment:");
             auto end_html = shell::html_fragment_offset(document, "EndHTML:");
             ASSERT_TRUE(start && end && end_html) << document;
             ASSERT_LE(*start, *end);
             EXPECT_EQ(document.substr(*start, *end - *start), "<i>from xclip</i> \u00e9");
             // EndHTML is the offset of the final NUL, one short of the document's size.
             EXPECT_EQ(*end_html, document.size() - 1);
         }},
        {"png", "image/png", png_of(kImage), image_is(kImage, true, png_of(kImage))},
        {"bmp", "image/bmp", bmp_of(kOpaque), image_is(kOpaque, false, "")},
        {"files", "text/uri-list", "# a comment\r\nhttps://example.invalid/x\r\n" + file_uri(listed) + "\r\n",
         [listed](const Json& item) {
             ASSERT_EQ(item["files"].size(), 1u) << item.dump();
             EXPECT_EQ(item["files"][0]["name"], "x y\u00e9.txt");
             EXPECT_EQ(item["files"][0]["base64"], platform::base64_encode("xy"));
             auto paths = platform::win32::paths_of_dropfiles(raw("15").value_or(""));
             ASSERT_EQ(paths.size(), 1u);
             EXPECT_EQ(platform::utf8::from_utf16(paths[0]), listed.string());
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        OtherProgram other(c.target, c.offered);
        ASSERT_TRUE(other.owns) << "xclip did not take the clipboard";
        int before = fetches();
        c.check(read_item());
        // Only the first read goes to xclip; the raw reads after it are served from the store.
        EXPECT_EQ(fetches(), before + 1) << "one fetch for the read and the raw reads after it";
    }
}

TEST_F(DesktopClipboard, ASecondReadTakesTheStoresCopyAndTheLoopThreadReadsToo) {
    {
        OtherProgram other("UTF8_STRING", "twice");
        ASSERT_TRUE(other.owns);
        int before = fetches();
        EXPECT_EQ(read_item()["text"], "twice");
        // The sequence must not move across repeated reads of the same owner's copy.
        auto sequence = ask("SEQ", "SEQ");
        EXPECT_EQ(read_item()["text"], "twice");
        EXPECT_EQ(read_item("LOOP READ")["text"], "twice");
        EXPECT_EQ(fetches(), before + 1);
        EXPECT_EQ(ask("SEQ", "SEQ"), sequence);
    }
    // A fresh owner after the first xclip has gone, so this first read of its copy is made from
    // the loop thread.
    OtherProgram other("UTF8_STRING", "on the loop");
    ASSERT_TRUE(other.owns);
    EXPECT_EQ(read_item("LOOP READ")["text"], "on the loop")
        << "the loop thread's own read spins the loop for the answer";
}

TEST_F(DesktopClipboard, AnOwnerThatStallsFailsTheReadAndTheNextReadAsksAgain) {
    // The same stall is run for a read from the request path and one from the loop thread.
    for (const char* verb : {"READ", "LOOP READ"}) {
        SCOPED_TRACE(verb);
        OtherProgram other("UTF8_STRING", "sent at last");
        ASSERT_TRUE(other.owns);
        ASSERT_TRUE(other.stop_answering());
        auto started = std::chrono::steady_clock::now();
        EXPECT_EQ(ask(verb, "READ", kReadBound), "error Clipboard owner did not answer");
        // The read must fail on its own timeout, under the bound, not at the bound.
        EXPECT_LT(std::chrono::steady_clock::now() - started, kReadBound);
        other.resume_answering();
        // After resuming, the same owner is asked again and its answer must now come through.
        EXPECT_EQ(read_item(verb)["text"], "sent at last") << "the import stayed pending";
    }
    write(Json{{"text", "after"}});
    // The shell becomes owner again after the stalled owner, and its copy must still reach another
    // program.
    EXPECT_EQ(xclip_read("UTF8_STRING"), "after") << "the shell still owns and serves the clipboard afterwards";
}

TEST_F(DesktopClipboard, ImagesAreBoundedByTheirHeadersBeforeDecoding) {
    struct Case {
        const char* name;
        const char* target;
        std::string offered;
    };
    const Case cases[] = {
        {"30000 x 30000 PNG", "image/png", nalvo::testing::png_claiming(30'000, 30'000)},
        {"16385 pixels wide", "image/png", nalvo::testing::png_claiming(16'385, 1)},
        {"20000 x 20000 SVG", "image/svg+xml",
         "<svg xmlns='http://www.w3.org/2000/svg' width='20000' height='20000'><rect width='20000' height='20000'/></svg>"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each offered image has a header claiming a size over the limits, so nothing of it may
        // become a file or a bitmap.
        OtherProgram other(c.target, c.offered);
        ASSERT_TRUE(other.owns);
        auto item = read_item();
        EXPECT_EQ(item["files"].size(), 0u) << item.dump();
        EXPECT_EQ(raw("8"), std::nullopt) << "no bitmap";
    }
    auto peak = peak_bytes(host->pid());
    RecordProperty("host_peak_bytes", std::to_string(peak));
    // Decoding the 30,000 x 30,000 PNG as RGBA would take 3.6 GB, so a peak under 300 MiB shows
    // that no claimed image was decoded.
    EXPECT_LT(peak, std::size_t(300) << 20);
    // An image within the limits must still be read, so the limits do not refuse every image.
    OtherProgram fits("image/png", png_of(kImage));
    ASSERT_TRUE(fits.owns);
    EXPECT_EQ(read_item()["files"].size(), 1u) << "an image within the limits is read";
}

// The byte limit of one format, for an answer in one property and one sent in pieces.
TEST_F(DesktopClipboard, TheSelectionIsReadUpToItsLimitAndNoFurther) {
    // 100,000 bytes and 3 MiB (3,145,728 bytes).
    for (std::size_t size : {std::size_t(100'000), std::size_t(3u << 20)}) {
        SCOPED_TRACE(size);
        OtherProgram other("UTF8_STRING", std::string(size, 'y'));
        ASSERT_TRUE(other.owns);
        auto n = std::to_string(size);
        EXPECT_EQ(ask("SELECT " + n + " UTF8_STRING", "SELECT"), "ok " + n);
        // A limit one byte under the size must be refused; the third read shows the refusal left
        // the owner still answering.
        EXPECT_EQ(ask("SELECT " + std::to_string(size - 1) + " UTF8_STRING", "SELECT"), "too_large");
        EXPECT_EQ(ask("SELECT " + n + " UTF8_STRING", "SELECT"), "ok " + n) << "the owner still answers";
    }
}

// A large answer given up on, refused as too large or not sent in time, leaves its owner
// answering the reads after it, whole: by a reader that closes after its read, and by one that
// stays (as the shell's does), with xclip and with GTK (the host's own copy) as the owner. An
// owner that stops mid-answer is let go on once the read has given up on it.
TEST_F(DesktopClipboard, AnOwnerLeftMidAnswerAnswersTheReadsAfterIt) {
    enum class Owner { xclip, gtk };
    struct Case {
        const char* name;
        Owner owner;
        // Appended straight after "SELECT ", so the kept reader's command reads "SELECT KEPT
        // 3145728 UTF8_STRING".
        const char* reader;  // "" for a reader of its own per read, "KEPT " for the host's one
        std::size_t size;
        std::size_t refused_at;  // the first read's limit; 0: the owner holds its answer back
    };
    constexpr std::size_t kLarge = 3u << 20;         // sent in pieces by both owners
    constexpr std::size_t kPastDiscard = 6u << 20;   // more than the kept reader takes of a refused answer
    const Case cases[] = {
        {"xclip, refused at its first piece, the reader closing", Owner::xclip, "", kLarge, 100'000},
        {"xclip, refused at its first piece", Owner::xclip, "KEPT ", kLarge, 100'000},
        {"GTK, refused by the size it announces", Owner::gtk, "KEPT ", kLarge, 100'000},
        {"GTK, sending more of a refused answer than the reader takes", Owner::gtk, "KEPT ", kPastDiscard, 100'000},
        {"GTK, answering a read that gave up on it", Owner::gtk, "KEPT ", kLarge, 0},
        {"xclip, stopping mid-answer", Owner::xclip, "KEPT ", kLarge, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::optional<OtherProgram> other;
        if (c.owner == Owner::xclip) {
            other.emplace("UTF8_STRING", std::string(c.size, 'y'));
            ASSERT_TRUE(other->owns);
        } else {
            // With GTK as the owner, the host's own write makes it the holder of the answer.
            write(Json{{"text", std::string(c.size, 'y')}});
        }
        auto select = [&](std::size_t limit) {
            return ask(std::string("SELECT ") + c.reader + std::to_string(limit) + " UTF8_STRING", "SELECT",
                       kReadBound);
        };
        if (c.refused_at) {
            EXPECT_EQ(select(c.refused_at), "too_large");
        } else if (c.owner == Owner::xclip) {
            // The read's own idle step stops xclip in the middle of its answer.
            EXPECT_EQ(ask("SELECT KEPT STOPPING " + std::to_string(other->pid()) + " " + std::to_string(c.size) +
                              " UTF8_STRING",
                          "SELECT", kReadBound),
                      "stalled");
            other->resume_answering();
        } else {
            // HOLD makes the host's own copy keep its answer back until RELEASE, so the read gives
            // up on it as stalled.
            ASSERT_EQ(ask("HOLD", "HOLD"), "ok");
            EXPECT_EQ(select(c.size), "stalled");
            ASSERT_EQ(ask("RELEASE", "RELEASE"), "ok");
        }
        // Several reads: a late piece of the answer given up on must land in none of them.
        const auto whole = "ok " + std::to_string(c.size);
        // Nine reads in a row; the loop stops at the first wrong answer so one late piece does not
        // pile up nine failures.
        for (int i = 0; i < 9; ++i) {
            auto answer = select(c.size);
            EXPECT_EQ(answer, whole) << "read " << i << " after";
            if (answer != whole) break;
        }
    }
}

// A reader that takes at most 8 pieces of a refused answer leaves the rest to its owner: GTK (the
// host's own copy, 3 MiB in pieces of 256 KiB) sees its announcement and 8 pieces taken, and
// still answers the reads after it.
TEST_F(DesktopClipboard, ARefusedAnswerIsTakenUpToThePieceLimit) {
    constexpr std::size_t kLarge = 3u << 20;
    write(Json{{"text", std::string(kLarge, 'y')}});
    // The host's count of pieces its owner has had taken, read before and after the refused read.
    auto taken = [] { return std::stoi(ask("TAKEN", "TAKEN")); };
    int before = taken();
    EXPECT_EQ(ask("SELECT PIECES 8 100000 UTF8_STRING", "SELECT", kReadBound), "too_large");
    // One for the size announcement and eight pieces, of the 12 pieces of 256 KiB that make up 3
    // MiB, so four are left with the owner.
    EXPECT_EQ(taken() - before, 1 + 8);
    // The kept reader must then still get the whole answer.
    EXPECT_EQ(ask("SELECT KEPT " + std::to_string(kLarge) + " UTF8_STRING", "SELECT", kReadBound),
              "ok " + std::to_string(kLarge));
}

TEST_F(DesktopClipboard, EmptyTextsLargeTextsAndNamesThatAreNotUtf8) {
    {
        OtherProgram other("UTF8_STRING", "");
        ASSERT_TRUE(other.owns);
        // An empty offer must come back as an empty string, not as a missing text.
        EXPECT_EQ(read_item()["text"], "") << "present but empty";
    }
    {
        // Well past what one property holds: it comes in pieces.
        std::string large(3u << 20, 'x');
        // Markers at both ends show whether the first or the last piece was lost.
        large.replace(0, 5, "first");
        large.replace(large.size() - 4, 4, "last");
        OtherProgram other("UTF8_STRING", large);
        ASSERT_TRUE(other.owns);
        auto text = read_item()["text"];
        ASSERT_TRUE(text.is_string());
        EXPECT_EQ(text.get<std::string>().size(), large.size());
        // EXPECT_TRUE on == keeps a failure from printing 3 MiB of text.
        EXPECT_TRUE(text.get<std::string>() == large);
    }
    // 0xE9 alone is not valid UTF-8, so this name cannot be decoded as it is.
    auto latin1 = root / "files" / "caf\xE9.txt";
    spill(latin1, "cafe");
    OtherProgram other("text/uri-list", file_uri(latin1) + "\r\n");
    ASSERT_TRUE(other.owns);
    auto item = read_item();
    ASSERT_EQ(item["files"].size(), 1u) << item.dump();
    // The name shows U+FFFD for the bad byte, while the file is still found and read.
    EXPECT_EQ(item["files"][0]["name"], "caf\uFFFD.txt");
    EXPECT_EQ(item["files"][0]["base64"], platform::base64_encode("cafe"));
}

} // namespace
} // namespace desktop_clipboard
