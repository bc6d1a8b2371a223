// The media server the engine's media player reads the app's videos from, driven as a web
// process's media source drives it: the secret first, then opens and reads. Peers that do not
// hold the secret, or break the protocol, get nothing; one that stalls holds up nobody else.
#include <map>
#include <thread>

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include "map_assets.hpp"
#include "media_server.hpp"
#include "media_wire.hpp"

namespace platform::linux_desktop {
namespace {

namespace wire = media;
using namespace std::chrono_literals;

// connect's errno is restored after the close, so a caller can test it, as the root-only check
// does for EACCES; the zeroed address keeps sun_path terminated.
int connect_to(const std::filesystem::path& path) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        int code = errno;
        ::close(fd);
        errno = code;
        return -1;
    }
    return fd;
}

// MSG_NOSIGNAL turns a send to a connection the server already closed into an error instead of a
// SIGPIPE that ends the test; the ASSERT returns only from this function.
void send_all(int fd, const std::string& bytes) {
    ASSERT_EQ(::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
}

// Exactly n bytes, or what came before the peer closed or 5 s passed.
std::string receive(int fd, std::size_t n) {
    std::string out;
    while (out.size() < n) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 5000) <= 0) break;
        char buffer[65536];
        // Each poll may wait 5 s, rather than the whole call; recv asks only for the bytes still
        // missing, so the bytes of a later answer stay in the socket.
        auto got = ::recv(fd, buffer, std::min(sizeof buffer, n - out.size()), 0);
        if (got <= 0) break;
        out.append(buffer, static_cast<std::size_t>(got));
    }
    return out;
}

// True only for an orderly close, readable and recv returning 0; a timeout, a byte of data or an
// error all count as not closed.
bool closed_by_server(int fd) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 5000) <= 0) return false;
    char byte;
    return ::recv(fd, &byte, 1, 0) == 0;
}

struct Opened {
    wire::Status status;
    std::uint64_t size;
};
// An open answer is 9 bytes, a status byte and an 8-byte little-endian size; a short answer counts
// as refused, so a dropped connection fails the expectations.
Opened open_asset(int fd, const std::string& address) {
    send_all(fd, wire::encode_open(address));
    auto answer = receive(fd, 9);
    if (answer.size() != 9) return {wire::Status::refused, 0};
    return {static_cast<wire::Status>(answer[0]), wire::get_le(answer, 1, 8)};
}

struct ReadAnswer {
    wire::Status status;
    std::string bytes;
};
// A read answer is a 5-byte head, the status and a 4-byte little-endian length, followed by that
// many bytes.
ReadAnswer read_range(int fd, std::uint64_t offset, std::uint32_t count) {
    send_all(fd, wire::encode_read(offset, count));
    auto head = receive(fd, 5);
    if (head.size() != 5) return {wire::Status::refused, "(no answer)"};
    return {static_cast<wire::Status>(head[0]), receive(fd, wire::get_le(head, 1, 4))};
}

class MediaServerTest : public ::testing::Test {
protected:
    void SetUp() override {
        base_ = std::filesystem::temp_directory_path() / ("nalvo-media-test-" + std::to_string(::getpid()));
        std::filesystem::create_directories(base_);
        auto assets = std::make_shared<MapAssets>();
        // 300000 bytes whose values vary with position, so a range taken from the wrong offset
        // compares unequal.
        for (int i = 0; i < 300000; ++i) video_ += static_cast<char>((i * 7 + i / 251) & 0xff);
        assets->files = {{"/media/clip.webm", video_}, {"/index.html", "<!doctype html>"}};
        auto started = MediaServer::start(base_, assets, 300ms);
        ASSERT_TRUE(started) << started.error();
        server_ = std::move(*started);
    }
    void TearDown() override {
        server_.reset();
        std::filesystem::remove_all(base_);
    }
    // Sends the secret first, before any open or read on the connection.
    int trusted_peer() {
        int fd = connect_to(server_->socket_path());
        if (fd >= 0) send_all(fd, server_->secret());
        return fd;
    }

    std::filesystem::path base_;
    std::string video_;
    std::unique_ptr<MediaServer> server_;
};

TEST_F(MediaServerTest, APeerWithTheSecretReadsRangesOfTheAppsAssets) {
    int fd = trusted_peer();
    ASSERT_GE(fd, 0);
    // A read before any open has nothing to read.
    EXPECT_EQ(read_range(fd, 0, 10).status, wire::Status::refused);
    struct OpenCase {
        const char* address;
        wire::Status status;
        std::uint64_t size;
    } opens[] = {
        {"nalvo://other/media/clip.webm", wire::Status::refused, 0},
        {"https://localhost/media/clip.webm", wire::Status::refused, 0},
        {"nalvo://localhost/media/missing.webm", wire::Status::not_found, 0},
        {"nalvo://localhost/media/clip.webm?v=2#t=1", wire::Status::ok, video_.size()},
    };
    for (const auto& c : opens) {
        auto opened = open_asset(fd, c.address);
        EXPECT_EQ(opened.status, c.status) << c.address;
        EXPECT_EQ(opened.size, c.size) << c.address;
    }
    // The expected count is the requested one cut to what remains of 300000 bytes: at 299990 only
    // 10 remain, and an offset at or past the end still answers ok with no bytes.
    struct ReadCase {
        std::uint64_t offset;
        std::uint32_t count;
        std::size_t expected;
    } reads[] = {{0, 4096, 4096}, {123456, 65536, 65536}, {299990, 100, 10}, {0, wire::kMaxRead, 300000},
                 {300000, 10, 0}, {1ull << 40, 10, 0}};
    for (const auto& c : reads) {
        auto answer = read_range(fd, c.offset, c.count);
        EXPECT_EQ(answer.status, wire::Status::ok) << c.offset;
        // The offset is clamped because substr throws past the end, as it would for the 1<<40
        // case.
        EXPECT_EQ(answer.bytes, video_.substr(std::min<std::size_t>(c.offset, video_.size()), c.expected)) << c.offset;
    }
    // Requests sent back to back are answered in order.
    send_all(fd, wire::encode_read(10, 5) + wire::encode_read(20, 5));
    // Two answers, each a 5-byte head and 5 bytes, 20 bytes in all, in the order they were asked.
    EXPECT_EQ(receive(fd, 20), std::string("\0\5\0\0\0", 5) + video_.substr(10, 5) + std::string("\0\5\0\0\0", 5) +
                                   video_.substr(20, 5));
    ::close(fd);
}

TEST_F(MediaServerTest, PeersWithoutTheSecretOrBreakingTheProtocolGetNothing) {
    struct Case {
        const char* name;
        std::string bytes;
    } cases[] = {
        {"a wrong secret",
         std::string(wire::kSecretSize, 'f') + wire::encode_open("nalvo://localhost/media/clip.webm")},
        {"no secret in time", ""},
        {"an unknown request", server_->secret() + "X"},
        {"an open of an address over the limit", server_->secret() + std::string("O\xff\xff\xff\x7f", 5)},
        {"a read over the limit", server_->secret() + wire::encode_read(0, wire::kMaxRead + 1)},
        {"an empty read", server_->secret() + wire::encode_read(0, 0)},
    };
    // Each case breaks one rule, and the server must close the connection within the 5 s that
    // closed_by_server waits; with no bytes sent, the close must come on the server's own.
    for (const auto& c : cases) {
        int fd = connect_to(server_->socket_path());
        ASSERT_GE(fd, 0) << c.name;
        if (!c.bytes.empty()) send_all(fd, c.bytes);
        EXPECT_TRUE(closed_by_server(fd)) << c.name;
        ::close(fd);
    }
}

// One peer that asks for a megabyte and never reads it, and one that never sends its secret,
// while another plays: every answer of the third still comes.
TEST_F(MediaServerTest, AStalledPeerHoldsUpNoOther) {
    int stalled = trusted_peer();
    ASSERT_GE(stalled, 0);
    ASSERT_EQ(open_asset(stalled, "nalvo://localhost/media/clip.webm").status, wire::Status::ok);
    // Eight whole-file reads that this peer never takes leave answers waiting on its connection.
    for (int i = 0; i < 8; ++i) send_all(stalled, wire::encode_read(0, wire::kMaxRead));
    int silent = connect_to(server_->socket_path());
    ASSERT_GE(silent, 0);
    int fd = trusted_peer();
    ASSERT_EQ(open_asset(fd, "nalvo://localhost/media/clip.webm").status, wire::Status::ok);
    // 65536-byte steps: the last starts at 262144, where 37856 bytes remain, and substr cuts the
    // expected text the same way.
    for (std::uint64_t offset = 0; offset < video_.size(); offset += 65536)
        ASSERT_EQ(read_range(fd, offset, 65536).bytes, video_.substr(offset, 65536)) << offset;
    for (int peer : {stalled, silent, fd}) ::close(peer);
}

TEST_F(MediaServerTest, TheSocketLivesInAFolderOfItsOwnThatGoesWithTheServer) {
    auto folder = server_->socket_path().parent_path();
    EXPECT_EQ(folder.parent_path(), base_);
    struct stat info {};
    ASSERT_EQ(::lstat(folder.c_str(), &info), 0);
    EXPECT_TRUE(S_ISDIR(info.st_mode));
    // Only the owner may enter the folder: the permission bits must be exactly 0700.
    EXPECT_EQ(info.st_mode & 07777, 0700u);
    EXPECT_EQ(info.st_uid, ::getuid());
    EXPECT_EQ(server_->secret().size(), wire::kSecretSize);
    // Another user cannot reach the socket: the folder is closed to everyone else.
    if (::getuid() == 0) {
        // Only root can switch ids here; the child exits 0 when connect fails with EACCES, 1
        // otherwise, and 2 when it could not switch.
        pid_t child = ::fork();
        if (child == 0) {
            if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
            ::_exit(connect_to(server_->socket_path()) < 0 && errno == EACCES ? 0 : 1);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "another user connected";
    }
    // Destroying the server must remove the folder; the later reset in TearDown then does nothing.
    server_.reset();
    EXPECT_FALSE(std::filesystem::exists(folder));
}

TEST(MediaScheme, TheEnginesListOfSchemesNamesItOnlyAsAWholeItem) {
    const std::pair<const char*, bool> cases[] = {
        {"", false},       {"nalvo", true},    {"http,NALVO", true}, {" rtsp , nalvo ", true},
        {"nalvox", false}, {"xnalvo,", false}, {",,", false}};
    // The expected results make the match case-insensitive, trim spaces around items, and refuse a
    // name that is only part of an item.
    for (const auto& [list, named] : cases) EXPECT_EQ(lists_scheme(list, "nalvo"), named) << list;
}

} // namespace
} // namespace platform::linux_desktop
