// Saving downloads, opening local and remote attachments and revealing files, on the
// headless desktop; remote attachments come from a server on 127.0.0.1.
#include <fstream>

#include <gtest/gtest.h>

#include "downloads/remote_fetch.hpp"
#include "services/http_test_server.hpp"
#include "support/file_bytes.hpp"
#include "support/shell_fixture.hpp"

namespace nalvo::testing {
namespace {

// Returns the fallback when the fetch succeeded and the error text when it failed, so a case that
// expected an error but fetched shows up in the comparison as "<fetched>".
template <class R>
std::string error_or(const R& result, std::string fallback) {
    return result ? fallback : result.error();
}

using platform::Json;
using platform::RawBody;

// The desktop opener's own error text is appended after this prefix, as the open-failure checks
// below expect.
constexpr const char* kOpenFailedPrefix =
    "The file was saved to Downloads, but Windows could not open it. Choose a default app for this file type. ";

// A name of nullopt sends no x-file-name header at all, which exercises the unnamed-save fallback
// and the open refusal for files without a name.
RawBody file_body(std::string bytes, std::optional<std::string> name) {
    RawBody body;
    body.bytes.assign(bytes.begin(), bytes.end());
    if (name) body.headers["x-file-name"] = *name;
    return body;
}

using test_support::file_bytes;

// Matches whole log lines only, so a path that merely contains the expected one does not count.
bool logged(ShellFixture& shell, const std::string& entry) {
    for (const auto& line : shell.desktop().log())
        if (line == entry) return true;
    return false;
}

class Downloads : public ::testing::Test {
protected:
    ShellFixture shell;
    // The folder is resolved through the app's paths and starts out absent in each fresh fixture,
    // which the first test relies on.
    std::filesystem::path downloads() { return shell.app().paths().downloads; }
};

// A repeated name gets " (n)" inserted before its last extension, starting at 2: "archive.tar.gz"
// becomes "archive.tar (2).gz", while ".env" and "README" count as having no extension and get the
// suffix at the end.
TEST_F(Downloads, SaveNumbersRepeatedNamesAndCreatesTheFolder) {
    struct Case {
        std::string header;
        std::string saved;
    } cases[] = {
        {"report.pdf", "report.pdf"},
        {"report.pdf", "report (2).pdf"},
        {"report.pdf", "report (3).pdf"},
        {"archive.tar.gz", "archive.tar.gz"},
        {"archive.tar.gz", "archive.tar (2).gz"},
        {".env", ".env"},
        {".env", ".env (2)"},
        {"README", "README"},
        {"README", "README (2)"},
        {"..%5C..%5Csecret.txt", "secret.txt"},
        {"r%C3%A9sum%C3%A9.pdf", "r\xC3\xA9sum\xC3\xA9.pdf"},
    };
    // The first save must create the Downloads folder itself.
    ASSERT_FALSE(std::filesystem::exists(downloads()));
    for (const auto& c : cases) {
        auto answer = shell.invoke_raw("main", "save_download", file_body("bytes of " + c.header, c.header));
        // The answer is the full saved path as a JSON string, so each case also checks which
        // numbered name was chosen.
        ASSERT_EQ(json_value(answer), Json((downloads() / c.saved).string())) << c.header;
        EXPECT_EQ(file_bytes(downloads() / c.saved), "bytes of " + c.header);
    }
    // Saves are accepted from another window label too, and a missing name falls back to
    // "attachment".
    auto unnamed = shell.invoke_raw("quick-nalvo", "save_download", file_body("x", std::nullopt));
    EXPECT_EQ(json_value(unnamed), Json((downloads() / "attachment").string()));
}

TEST_F(Downloads, SaveRefusesJsonAndReportsFileSystemErrors) {
    // A JSON argument is refused because saving needs the raw bytes body.
    EXPECT_EQ(error_text(shell.invoke("main", "save_download", Json::object())), "expected the file's bytes");
    // A file where the Downloads folder should be.
    std::filesystem::create_directories(downloads().parent_path());
    // A regular file at the folder's path makes creating the folder fail; only the presence of an
    // error is checked, not its wording.
    std::ofstream(downloads()) << "not a folder";
    auto answer = shell.invoke_raw("main", "save_download", file_body("x", "a.txt"));
    EXPECT_TRUE(is_error(answer));
}

TEST_F(Downloads, SaveDoesNotWriteThroughADanglingLink) {
    std::filesystem::create_directories(downloads());
    auto outside = shell.root() / "outside.txt";
    // The link points at a file that does not exist yet, so the name is occupied even though the
    // target is missing.
    std::filesystem::create_symlink(outside, downloads() / "notes.txt");
    auto answer = shell.invoke_raw("main", "save_download", file_body("x", "notes.txt"));
    // The occupied name is skipped and numbered, and the link's target is never created.
    EXPECT_EQ(json_value(answer), Json((downloads() / "notes (2).txt").string()));
    EXPECT_FALSE(std::filesystem::exists(outside));
}

TEST_F(Downloads, OpenAttachmentChecksTheTypeBeforeWriting) {
    // ".pdf" is refused like "notes.md" and "setup.exe", consistent with a leading-dot name having
    // no extension, as with ".env" above.
    for (const char* name : {"notes.md", "setup.exe", ".pdf"}) {
        auto answer = shell.invoke_raw("main", "open_attachment", file_body("x", name));
        EXPECT_EQ(error_text(answer), "This file type cannot be opened directly. Use Download all to save it instead.");
    }
    EXPECT_EQ(error_text(shell.invoke_raw("main", "open_attachment", file_body("x", std::nullopt))),
              "This file type cannot be opened directly. Use Download all to save it instead.");
    // Every refusal happens before anything is written, so the folder is never created.
    EXPECT_FALSE(std::filesystem::exists(downloads()));

    // The type check ignores case, and success answers null after the opener is asked to open the
    // saved path.
    auto opened = shell.invoke_raw("main", "open_attachment", file_body("jpeg", "Photo.JPG"));
    EXPECT_EQ(json_value(opened), Json(nullptr));
    EXPECT_TRUE(logged(shell, "opener:open_path:" + (downloads() / "Photo.JPG").string()));
}

TEST_F(Downloads, OpenAttachmentKeepsTheFileWhenOpeningFails) {
    // Makes the opener's open_path fail with this message.
    shell.desktop().fail_operation("opener:open_path", "no application is associated");
    auto answer = shell.invoke_raw("main", "open_attachment", file_body("%PDF", "a.pdf"));
    EXPECT_EQ(error_text(answer), std::string(kOpenFailedPrefix) + "no application is associated");
    // The bytes stay on disk even though opening failed.
    EXPECT_EQ(file_bytes(downloads() / "a.pdf"), "%PDF");
}

TEST_F(Downloads, RevealShowsExistingPathsOnly) {
    // An empty list succeeds without needing the folder to exist.
    EXPECT_EQ(json_value(shell.invoke("main", "reveal_downloads", {{"paths", Json::array()}})), Json(nullptr));
    std::filesystem::create_directories(downloads());
    std::ofstream(downloads() / "a.txt") << "a";
    shell.desktop().take_log();
    auto present = (downloads() / "a.txt").string();
    EXPECT_EQ(json_value(shell.invoke("main", "reveal_downloads", {{"paths", {present}}})), Json(nullptr));
    EXPECT_TRUE(logged(shell, "opener:reveal:" + present));

    // Clearing the log first means the check below sees only this call.
    shell.desktop().take_log();
    auto missing =
        shell.invoke("main", "reveal_downloads", {{"paths", {present, (downloads() / "gone.txt").string()}}});
    // One missing path fails the whole call, and none of the listed paths is revealed, not even
    // the one that exists.
    EXPECT_EQ(error_text(missing), "path doesn't exist");
    EXPECT_FALSE(logged(shell, "opener:reveal:" + present));
    // "paths" must be an array; a bare string is an error.
    EXPECT_TRUE(is_error(shell.invoke("main", "reveal_downloads", {{"paths", "a.txt"}})));
}

// The server's answers by path: files, redirect chains, statuses, declared lengths and stalls.
void serve(const HttpRequest& request, HttpConnection& connection) {
    const auto& target = request.target;
    if (target == "/a.pdf") {
        connection.respond(200, "%PDF-1.7 remote", {{"Content-Type", "application/pdf"}});
    } else if (target.rfind("/hop/", 0) == 0) {
        int left = std::stoi(target.substr(5));
        // Each hop redirects to the next lower count until 0 goes to the file, so "/hop/3" needs
        // four redirects: 3, 2, 1, 0, then "/a.pdf".
        connection.respond(302, "", {{"Location", left == 0 ? "/a.pdf" : "/hop/" + std::to_string(left - 1)}});
    } else if (target == "/to-ftp") {
        // The redirect leaves HTTP, which the client must refuse.
        connection.respond(301, "", {{"Location", "ftp://127.0.0.1/a.pdf"}});
    } else if (target == "/to-user") {
        // The redirect target carries user info before the host, which the client must refuse.
        connection.respond(307, "", {{"Location", "http://me@127.0.0.1/a.pdf"}});
    } else if (target == "/missing") {
        connection.respond(404, "nope");
    } else if (target == "/odd-status") {
        // A status with no standard reason phrase, which the client reports as "<unknown status
        // code>".
        connection.respond(599, "");
    } else if (target == "/declared-huge") {
        // Only headers are sent, declaring a length above the default limit, so the refusal has to
        // come from the declared length alone.
        connection.send("HTTP/1.1 200 OK\r\nContent-Length: 104857601\r\n\r\n");
    } else if (target.rfind("/exact/", 0) == 0) {
        connection.respond(200, std::string(std::stoul(target.substr(7)), 'x'));
    } else if (target.rfind("/chunked/", 0) == 0) {
        std::string body(std::stoul(target.substr(9)), 'y');
        char size[32];
        // Chunk sizes are hexadecimal: a 1000-byte body is announced as "3e8".
        std::snprintf(size, sizeof size, "%zx\r\n", body.size());
        // No length is declared here, so the client can only enforce its limit by counting bytes
        // as they arrive.
        connection.send("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + std::string(size) + body +
                        "\r\n0\r\n\r\n");
    } else if (target == "/slow-head") {
        // The response is held back until the client hangs up, so the headers never arrive within
        // the client's time limit.
        connection.wait_for_hang_up();
        connection.respond(200, "late");
    } else if (target == "/cut") {
        // The body ends after ten of the 100 declared bytes.
        connection.send("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nonly ten b");
    } else if (target == "/stall") {
        // The headers and part of the body arrive in time, then the connection stays open until
        // the client gives up, which is reported as an interruption rather than a timeout.
        connection.send("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nfirst part");
        connection.wait_for_hang_up();
    } else {
        connection.respond(500, "");
    }
}

TEST(RemoteFetch, AnswersEachOutcomeWithItsMessage) {
    HttpTestServer server(serve);
    // Long enough for a slow (sanitizer) build on a busy machine to get the headers; the server's
    // stalls last until the client gives up.
    downloads::FetchOptions quick{std::chrono::milliseconds(3000), downloads::kRemoteAttachmentLimit};
    // The second field is the size limit: 1000 bytes here against the default attachment limit in
    // "quick".
    downloads::FetchOptions small{std::chrono::milliseconds(5000), 1000};
    const std::string reach = "Could not reach the attachment server. Check your connection and retry.";
    const std::string too_large = "Attachment exceeds the 100 MB opening limit. Download it in your browser instead.";
    const std::string interrupted = "Attachment download was interrupted. Please retry.";
    struct Case {
        std::string url;
        downloads::FetchOptions options;
        std::string error;  // empty: fetched
        std::size_t size = 0;
    } cases[] = {
        {server.url("/a.pdf"), {}, "", 15},
        {server.url("/hop/3"), {}, "", 15},  // four redirects
        {server.url("/hop/4"), {}, reach},   // a fifth
        {server.url("/to-ftp"), {}, reach},
        {server.url("/to-user"), {}, reach},
        {server.url("/missing"),
         {},
         "Attachment server returned 404 Not Found. The file may be unavailable or its access link expired."},
        {server.url("/odd-status"),
         {},
         "Attachment server returned 599 <unknown status code>. The file may be unavailable or its access link expired."},
        {server.url("/declared-huge"), {}, too_large},
        {server.url("/exact/1000"), small, "", 1000},
        {server.url("/exact/1001"), small, too_large},
        {server.url("/chunked/1000"), small, "", 1000},
        {server.url("/chunked/1001"), small, too_large},
        {server.url("/slow-head"), quick, "Attachment download timed out. Check your connection and retry."},
        {server.url("/cut"), {}, interrupted},
        {server.url("/stall"), quick, interrupted},
        {"http://127.0.0.1:" + std::to_string(unused_port()) + "/a.pdf", {}, reach},
    };
    for (const auto& c : cases) {
        auto fetched = downloads::fetch_attachment(c.url, c.options);
        if (c.error.empty()) {
            ASSERT_TRUE(fetched) << c.url << ": " << fetched.error();
            EXPECT_EQ(fetched->size(), c.size) << c.url;
        } else {
            EXPECT_EQ(error_or(fetched, "<fetched>"), c.error) << c.url;
        }
    }
}

TEST_F(Downloads, RemoteAttachmentIsSavedAndOpened) {
    HttpTestServer server(serve);
    // "/hop/1" follows two redirects before reaching the file.
    auto answer = shell.desktop().invoke("main", "open_remote_attachment",
                                         Json{{"name", "remote.pdf"}, {"url", server.url("/hop/1")}});
    EXPECT_EQ(json_value(answer), Json(nullptr));
    EXPECT_EQ(file_bytes(downloads() / "remote.pdf"), "%PDF-1.7 remote");
    EXPECT_TRUE(logged(shell, "opener:open_path:" + (downloads() / "remote.pdf").string()));

    struct Case {
        Json args;
        std::string error;
    } refusals[] = {
        {{{"name", "remote.exe"}, {"url", server.url("/a.pdf")}},
         "This file type cannot be opened directly. Use Download all to save it instead."},
        {{{"name", "remote.pdf"}, {"url", "ftp://127.0.0.1/a.pdf"}},
         "Only HTTP or HTTPS attachment URLs are supported"},
        {{{"name", "remote.pdf"}, {"url", "a.pdf"}}, "Invalid attachment URL"},
        {{{"name", "gone.pdf"}, {"url", server.url("/missing")}},
         "Attachment server returned 404 Not Found. The file may be unavailable or its access link expired."},
    };
    int before = server.requests();
    for (const auto& c : refusals)
        EXPECT_EQ(error_text(shell.invoke("main", "open_remote_attachment", c.args)), c.error);
    // The request count proves that the first three refusals never contacted the server.
    EXPECT_EQ(server.requests(), before + 1);  // only the 404 reached the server
    // A failed fetch leaves nothing behind under the requested name.
    EXPECT_FALSE(std::filesystem::exists(downloads() / "gone.pdf"));
    // Omitting "url" is an error.
    EXPECT_TRUE(is_error(shell.invoke("main", "open_remote_attachment", {{"name", "a.pdf"}})));

    shell.desktop().fail_operation("opener:open_path", "no default app");
    auto failed =
        shell.invoke("main", "open_remote_attachment", {{"name", "again.pdf"}, {"url", server.url("/a.pdf")}});
    EXPECT_EQ(error_text(failed), std::string(kOpenFailedPrefix) + "no default app");
    // As with local attachments, the fetched file stays in Downloads when opening it fails.
    EXPECT_TRUE(std::filesystem::exists(downloads() / "again.pdf"));
}

} // namespace
} // namespace nalvo::testing
