// clipboard_fetch against a server on 127.0.0.1 that the test starts and stops.
#include <gtest/gtest.h>

#include <httplib.h>

#include <atomic>
#include <fstream>
#include <iterator>
#include <thread>

#include "clipboard/base64.hpp"
#include "clipboard/fetch.hpp"
#include "clipboard/image_codec.hpp"
#include "support/file_bytes.hpp"
#include "support/shell_fixture.hpp"

namespace nalvo::testing {
namespace {

using platform::Json;

// CLIPBOARD_FIXTURES is the fixture directory given at build time; the served images come from it.
std::string fixture(const std::string& name) {
    return test_support::file_bytes(std::string(CLIPBOARD_FIXTURES) + "/" + name);
}

class ImageServer {
public:
    ImageServer() {
        // The local server is reached directly whatever proxy the environment names.
        setenv("no_proxy", "127.0.0.1", 1);
        setenv("NO_PROXY", "127.0.0.1", 1);
        png_ = fixture("rgba.png");
        server_.Get("/png", [this](const httplib::Request&, httplib::Response& res) {
            // The type has upper case and a parameter, and the fetch is still expected to accept
            // it, so only the lowercased media type is compared (see MediaTypeRule).
            res.set_content(png_, "image/PNG; charset=binary");
        });
        server_.Get("/jpeg-as-png", [](const httplib::Request&, httplib::Response& res) {
            // JPEG bytes under an image/png label are expected to succeed, so the format is taken
            // from the content, not the header.
            res.set_content(fixture("red.jpg"), "image/png");
        });
        server_.Get("/html",
                    [this](const httplib::Request&, httplib::Response& res) { res.set_content(png_, "text/html"); });
        server_.Get("/none", [this](const httplib::Request&, httplib::Response& res) {
            // The body is set without set_content, so no Content-Type is sent.
            res.body = png_;
            res.status = 200;
        });
        server_.Get("/missing", [this](const httplib::Request&, httplib::Response& res) {
            res.status = 404;
            // A valid PNG under a 404 must still fail, so the status is checked whatever the body
            // holds.
            res.set_content(png_, "image/png");
        });
        server_.Get("/a b.png",
                    [this](const httplib::Request&, httplib::Response& res) { res.set_content(png_, "image/png"); });
        // Headers at once, then a body that never comes while the server runs (a minute at most).
        server_.Get("/slow", [this](const httplib::Request&, httplib::Response& res) {
            res.set_chunked_content_provider("image/png", [this](std::size_t, httplib::DataSink& sink) {
                // 3000 waits of 20 ms cap the stall at 60 s; stopping_ ends it early, so the
                // destructor's join does not wait out the minute.
                for (int i = 0; i < 3'000 && !stopping_; ++i)
                    std::this_thread::sleep_for(std::chrono::milliseconds(20));
                sink.done();
                return true;
            });
        });
        server_.Get("/riff",
                    [](const httplib::Request&, httplib::Response& res) { res.set_content("RIFF", "image/webp"); });
        server_.Get("/text", [](const httplib::Request&, httplib::Response& res) {
            res.set_content("not an image", "image/png");
        });
        // Each hop counts down by one, so /redirect/4 reaches /png after five redirects (4, 3, 2,
        // 1, 0) and /redirect/5 needs six.
        server_.Get(R"(/redirect/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
            int left = std::stoi(req.matches[1]);
            res.set_redirect(left > 0 ? "/redirect/" + std::to_string(left - 1) : "/png");
        });
        server_.Get(R"(/sized/(\d+))", [this](const httplib::Request& req, httplib::Response& res) {
            std::string body = png_;
            // The PNG is padded with NULs to the requested length; 52428800 is 50 × 1024 × 1024,
            // the largest body the cases expect to be accepted.
            body.resize(std::stoul(req.matches[1]), '\0');  // bytes after the PNG's end are ignored
            res.set_content(body, "image/png");
        });
        // Binding before the thread starts means port_ is known when the constructor returns, so
        // url() is usable at once.
        port_ = server_.bind_to_any_port("127.0.0.1");
        // Bound and listening already: connections wait in the backlog until the loop accepts.
        thread_ = std::thread([this] { server_.listen_after_bind(); });
    }
    ~ImageServer() {
        // Set before stop so that a /slow provider mid-wait leaves its loop within 20 ms and the
        // listening thread can end for join.
        stopping_ = true;
        server_.stop();
        thread_.join();
    }
    std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
    const std::string& png() const { return png_; }

private:
    httplib::Server server_;
    std::string png_;
    int port_ = 0;
    std::atomic<bool> stopping_{false};
    std::thread thread_;
};

// The answer is a re-encoded PNG, so it is compared with the served image as RGBA pixels rather
// than as bytes.
TEST(ClipboardFetch, AnswersThePngOfTheImage) {
    ImageServer server;
    ShellFixture shell;
    ASSERT_TRUE(shell.start());
    auto answer =
        shell.desktop().invoke("main", "clipboard_fetch", Json{{"url", server.url("/png")}}, std::chrono::seconds(20));
    auto file = json_value(answer);
    ASSERT_TRUE(file.is_object()) << error_text(answer);
    EXPECT_EQ(file["name"], "image.png");
    EXPECT_EQ(file["mimeType"], "image/png");
    auto png = clipboard::base64_decode(file["base64"].get<std::string>());
    ASSERT_TRUE(png);
    EXPECT_EQ(clipboard::to_rgba8(*clipboard::decode_image(*png)).rgba,
              clipboard::to_rgba8(*clipboard::decode_image(server.png())).rgba);
    // A non-string url is refused during argument parsing, with this exact message, before any
    // fetch.
    EXPECT_EQ(error_text(shell.invoke("main", "clipboard_fetch", Json{{"url", 5}})),
              "invalid args `url` for command `clipboard_fetch`: invalid type: integer `5`, expected a string");
}

TEST(ClipboardFetch, ChecksSchemeStatusTypeAndSize) {
    ImageServer server;
    struct Case {
        const char* name;
        std::string url;
        std::string error;  // a prefix; empty when the image is answered
    };
    // Each error is matched as a prefix, so only the start of the library's message is fixed; an
    // empty one demands success.
    const Case cases[] = {
        {"file URL", "file:///etc/passwd", "Unsupported URL"},
        {"data URL", "data:image/png;base64,AAAA", "Unsupported URL"},
        {"no scheme", "127.0.0.1/png", "relative URL without a base"},
        // Parsed as a browser parses them before the client sees them.
        {"a space in the path", server.url("/a b.png"), ""},
        {"no slashes after the scheme", "http:" + server.url("/png").substr(7), ""},
        {"a bad port", "http://127.0.0.1:99999/png", "invalid port number"},
        {"JPEG served as PNG", server.url("/jpeg-as-png"), ""},
        {"text/html", server.url("/html"), "Not an image"},
        {"no content type", server.url("/none"), "Not an image"},
        {"404", server.url("/missing"), "HTTP status client error (404"},
        {"damaged", server.url("/text"), "The image format could not be determined"},
        {"four bytes of RIFF", server.url("/riff"), "The image format could not be determined"},
        {"five redirects", server.url("/redirect/4"), ""},
        {"six redirects", server.url("/redirect/5"), "Maximum (5) redirects followed"},
        {"at the size limit", server.url("/sized/52428800"), ""},
        {"one byte over", server.url("/sized/52428801"), "Image too large"},
    };
    for (const auto& c : cases) {
        // Called directly rather than through the shell, so each case checks the fetch alone.
        auto fetched = clipboard::fetch_clipboard_image(c.url);
        if (c.error.empty()) {
            EXPECT_TRUE(fetched) << c.name << ": " << fetched.error();
        } else {
            ASSERT_FALSE(fetched) << c.name;
            EXPECT_TRUE(fetched.error().starts_with(c.error)) << c.name << ": " << fetched.error();
        }
    }
}

TEST(ClipboardFetch, TheTimeOutCoversTheBody) {
    // The default is 20 s; shortening it to 300 ms lets the stalled body, not the headers, decide
    // the outcome.
    EXPECT_EQ(clipboard::FetchOptions{}.timeout, std::chrono::seconds(20));
    ImageServer server;
    clipboard::FetchOptions options;
    options.timeout = std::chrono::milliseconds(300);
    auto started = std::chrono::steady_clock::now();
    // /slow sends its headers at once, so a timeout covering only the connection or the headers
    // would not fire here.
    auto fetched = clipboard::fetch_clipboard_image(server.url("/slow"), options);
    ASSERT_FALSE(fetched);
    EXPECT_TRUE(fetched.error().starts_with("Operation timed out")) << fetched.error();
    // Far sooner than the body would come, however busy the machine is.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30));
}

// The rule lowercases and drops everything from ';', keeps other whitespace, and gives an empty
// type for non-ASCII bytes.
TEST(ClipboardFetch, MediaTypeRule) {
    EXPECT_EQ(clipboard::media_type("image/PNG; charset=binary"), "image/png");
    EXPECT_EQ(clipboard::media_type("IMAGE/gif\t"), "image/gif\t");
    EXPECT_EQ(clipboard::media_type(" image/png"), " image/png") << "no trimming";
    EXPECT_EQ(clipboard::media_type("image/p\xC3\xA9ng"), "");
}

} // namespace
} // namespace nalvo::testing
