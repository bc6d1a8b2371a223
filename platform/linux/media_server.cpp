/*
 * Serves asset bytes to local peers on a background thread. start makes a private folder with
 * mkdtemp, binds a non-blocking Unix socket in it, opens a wake pipe and launches serve, which
 * polls the wake pipe, the listener and every peer. Each peer must first send the secret before
 * its deadline, then sends requests one at a time: answer builds the reply in the peer's out
 * buffer, and transmit sends it before the next buffered request is taken. The destructor writes
 * to the wake pipe, joins the thread, then closes the socket and removes the files.
 */
#include "media_server.hpp"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstring>
#include <optional>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <platform/accept_gate.hpp>

#include "media_wire.hpp"
#include "protocol.hpp"

namespace platform::linux_desktop {

namespace {

using Clock = std::chrono::steady_clock;
namespace wire = media;

std::string errno_text(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

// Per-connection state: in holds received bytes not yet parsed, out the answer being sent and sent
// how much of it has gone, reader the asset opened by the last Open. serve polls for input while
// out is empty and for output otherwise.
struct Peer {
    int fd = -1;
    Clock::time_point deadline;  // for the secret
    bool trusted = false;
    std::string in;
    std::string out;
    std::size_t sent = 0;
    std::unique_ptr<AssetReader> reader;
};

// An fd of -1 marks the peer for removal by the erase_if in serve, which runs after the per-peer
// loop.
void drop(Peer& peer) {
    ::close(peer.fd);
    peer.fd = -1;
}

// The path of an address of the app's origin; none for another origin.
std::optional<std::string> app_path(std::string_view address) {
    if (!is_app_origin_uri(address)) return std::nullopt;
    // Example: kOrigin + "/clip.mp4?t=3" gives "/clip.mp4"; kOrigin alone gives "/".
    auto path = address.substr(kOrigin.size());
    path = path.substr(0, path.find_first_of("?#"));
    return std::string(path.empty() ? "/" : path);
}

// An Open answer is a status byte plus an 8-byte little-endian size, 0 without a reader. A Read
// answer is a status byte, a 4-byte count, then the bytes. Open resets any earlier reader, so
// after a refused or missing path, Reads are refused.
void answer(Peer& peer, const wire::Request& request, const AssetSource& assets) {
    peer.out.clear();
    peer.sent = 0;
    if (const auto* open = std::get_if<wire::Open>(&request)) {
        peer.reader.reset();
        auto path = app_path(open->address);
        if (path) peer.reader = assets.open(*path);
        auto status = !path ? wire::Status::refused : !peer.reader ? wire::Status::not_found : wire::Status::ok;
        peer.out += static_cast<char>(status);
        wire::put_le(peer.out, peer.reader ? peer.reader->size() : 0, 8);
        return;
    }
    const auto& read = std::get<wire::Read>(request);
    if (!peer.reader) {
        peer.out += static_cast<char>(wire::Status::refused);
        wire::put_le(peer.out, 0, 4);
        return;
    }
    // Sized for the full count, then shrunk to what was read. Example: count 1000, 600 read gives
    // 605 bytes with count 600; a failed read leaves the 5-byte header, count 0, status
    // unreadable.
    peer.out.resize(5 + read.count);
    auto n =
        peer.reader->read(read.offset, std::span(reinterpret_cast<std::uint8_t*>(peer.out.data()) + 5, read.count));
    peer.out.resize(5 + n.value_or(0));
    peer.out[0] = static_cast<char>(n ? wire::Status::ok : wire::Status::unreadable);
    // The count is patched in after the read, since it is only known then.
    std::string count;
    wire::put_le(count, n.value_or(0), 4);
    peer.out.replace(1, 4, count);
}

// Answers the next request the peer has sent in full, if any.
void answer_next(Peer& peer, const AssetSource& assets) {
    auto parsed = wire::parse_request(peer.in);
    // An incomplete request waits for more bytes; a Malformed one drops the peer.
    if (!parsed) return;
    if (std::holds_alternative<wire::Malformed>(parsed->request)) return drop(peer);
    peer.in.erase(0, parsed->used);
    answer(peer, parsed->request, assets);
}

// Takes what the peer sent and answers its next request; the peer is dropped when it breaks the
// protocol.
void receive(Peer& peer, const std::string& secret, const AssetSource& assets) {
    char buffer[16384];
    // 0 means the peer closed; EINTR and EAGAIN just wait for the next poll.
    auto n = ::recv(peer.fd, buffer, sizeof buffer, 0);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) return;
    if (n <= 0) return drop(peer);
    peer.in.append(buffer, static_cast<std::size_t>(n));
    // A peer holds at most the secret, one request and the start of the next.
    if (peer.in.size() > wire::kSecretSize + 2 * wire::kMaxRequest) return drop(peer);
    if (!peer.trusted) {
        if (peer.in.size() < wire::kSecretSize) return;
        // Checked only once kSecretSize bytes are in; anything after them stays in `in` as the
        // first request.
        if (!same_secret(std::string_view(peer.in).substr(0, wire::kSecretSize), secret)) return drop(peer);
        peer.trusted = true;
        peer.in.erase(0, wire::kSecretSize);
    }
    if (!peer.out.empty()) return;  // one request at a time: the next waits for this answer
    answer_next(peer, assets);
}

// Sends what is left of the answer; once it is all out, the next request already received is
// answered.
void transmit(Peer& peer, const AssetSource& assets) {
    while (peer.sent < peer.out.size()) {
        // A partial send keeps its place in sent; EAGAIN returns until poll reports POLLOUT again.
        auto n = ::send(peer.fd, peer.out.data() + peer.sent, peer.out.size() - peer.sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno == EAGAIN) return;
        if (n <= 0) return drop(peer);
        peer.sent += static_cast<std::size_t>(n);
    }
    // A large answer's buffer is not kept for an idle peer.
    if (peer.out.capacity() > 65536) std::string().swap(peer.out);
    peer.out.clear();
    peer.sent = 0;
    // receive held back requests while out was non-empty, so one may already be waiting.
    answer_next(peer, assets);
}

} // namespace

// Example: "http, NALVO ,file" with "nalvo": the middle item trims to "NALVO" and matches
// regardless of case. An empty item never matches a non-empty scheme.
bool lists_scheme(std::string_view list, std::string_view scheme) {
    while (!list.empty()) {
        auto comma = list.find(',');
        auto item = list.substr(0, comma);
        list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
        while (!item.empty() && std::isspace(static_cast<unsigned char>(item.front()))) item.remove_prefix(1);
        while (!item.empty() && std::isspace(static_cast<unsigned char>(item.back()))) item.remove_suffix(1);
        if (item.size() == scheme.size() && std::equal(item.begin(), item.end(), scheme.begin(), [](char a, char b) {
                return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
            }))
            return true;
    }
    return false;
}

Result<std::unique_ptr<MediaServer>> MediaServer::start(const std::filesystem::path& base,
                                                        std::shared_ptr<const AssetSource> assets,
                                                        std::chrono::milliseconds secret_time) {
    std::unique_ptr<MediaServer> server(new MediaServer());
    std::string folder = (base / "nalvo-media-XXXXXX").string();
    // mkdtemp makes the folder itself, 0700, under a name nobody could have taken first.
    if (!::mkdtemp(folder.data())) return fail(errno_text(("media folder in " + base.string()).c_str()));
    server->folder_ = folder;
    server->socket_path_ = server->folder_ / "socket";
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // sun_path must hold the path and its terminating NUL, hence >=.
    if (server->socket_path_.native().size() >= sizeof address.sun_path) {
        server->remove_files();
        return fail("media folder path is too long: " + server->folder_.string());
    }
    std::strncpy(address.sun_path, server->socket_path_.c_str(), sizeof address.sun_path - 1);
    server->listen_fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (server->listen_fd_ < 0) return fail(errno_text("socket"));
    if (::bind(server->listen_fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(server->listen_fd_, 64) != 0) {
        auto text = errno_text("bind");
        server->remove_files();
        return fail(text);
    }
    if (::pipe2(server->wake_fd_, O_CLOEXEC) != 0) return fail(errno_text("pipe"));
    server->secret_ = random_token();
    server->assets_ = std::move(assets);
    server->secret_time_ = secret_time;
    // The thread keeps a raw pointer; the destructor joins it before any member is destroyed.
    server->thread_ = std::thread([raw = server.get()] {
        pthread_setname_np(pthread_self(), "media-server");
        raw->serve();
    });
    return server;
}

void MediaServer::serve() {
    std::vector<Peer> peers;
    std::vector<pollfd> fds;
    AcceptGate gate(listen_fd_, Clock::now);
    for (;;) {
        auto now = Clock::now();
        auto rest = gate.resting();
        int timeout = rest ? static_cast<int>(rest->count()) : -1;
        // fds[0] is the wake pipe, fds[1] the listener (-1 so poll skips it while the gate rests
        // or all places are taken), fds[2 + i] peer i.
        fds.assign({{wake_fd_[0], POLLIN, 0}, {!rest && peers.size() < kMaxPeers ? listen_fd_ : -1, POLLIN, 0}});
        for (const auto& peer : peers) {
            fds.push_back({peer.fd, static_cast<short>(peer.out.empty() ? POLLIN : POLLOUT), 0});
            if (peer.trusted) continue;
            // Each untrusted peer shortens the wait to its deadline. Example: no rest and 1200.3
            // ms left gives ceil 1201; a passed deadline clamps to 0, so poll returns at once.
            auto left = std::chrono::ceil<std::chrono::milliseconds>(peer.deadline - now).count();
            timeout = static_cast<int>(std::clamp<long long>(left, 0, timeout < 0 ? INT_MAX : timeout));
        }
        if (::poll(fds.data(), fds.size(), timeout) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        // The destructor's byte on the wake pipe ends serving.
        if (fds[0].revents) break;
        now = Clock::now();
        for (std::size_t i = 0; i < peers.size(); ++i) {
            auto& peer = peers[i];
            auto revents = fds[2 + i].revents;
            if (revents & (POLLERR | POLLNVAL)) drop(peer);
            else if (revents & POLLOUT) transmit(peer, *assets_);
            else if (revents & (POLLIN | POLLHUP)) receive(peer, secret_, *assets_);
            // Checked after every poll, so a peer that trickles bytes without completing the
            // secret is still dropped on time.
            if (peer.fd >= 0 && !peer.trusted && now >= peer.deadline) drop(peer);
        }
        if (std::erase_if(peers, [](const Peer& peer) { return peer.fd < 0; }) > 0) gate.freed();
        // Only when the listener was reported readable; stops at kMaxPeers or when gate.accept
        // gives no descriptor.
        while (fds[1].revents && peers.size() < kMaxPeers) {
            int fd = gate.accept();
            if (fd < 0) break;
            // Connections failing peer_is_same_user are closed without becoming peers.
            if (!peer_is_same_user(fd)) {
                ::close(fd);
                continue;
            }
            Peer peer;
            peer.fd = fd;
            // The secret deadline runs from acceptance.
            peer.deadline = now + secret_time_;
            peers.push_back(std::move(peer));
        }
    }
    // Only peer sockets close here; the listener and wake pipe are the destructor's.
    for (auto& peer : peers) ::close(peer.fd);
}

void MediaServer::remove_files() const {
    if (!socket_path_.empty()) ::unlink(socket_path_.c_str());
    if (!folder_.empty()) ::rmdir(folder_.c_str());
}

// Wake, join, then close: the thread never polls a descriptor that has been closed.
MediaServer::~MediaServer() {
    if (wake_fd_[1] >= 0) {
        char byte = 1;
        (void)!::write(wake_fd_[1], &byte, 1);
    }
    if (thread_.joinable()) thread_.join();
    if (listen_fd_ >= 0) ::close(listen_fd_);
    remove_files();
    for (int fd : wake_fd_)
        if (fd >= 0) ::close(fd);
}

} // namespace platform::linux_desktop
