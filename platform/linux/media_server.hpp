#pragma once
// The bytes of the app's videos and sounds for the engine's media player, which cannot read the
// app's own scheme: a thread of the shell serves asset ranges on a Unix socket to the media
// source that the shell's web-process module registers (media_wire.hpp). Only the shell's own
// web processes can use it: the socket lives in a folder that this process made for itself
// (0700, a fresh random name), a peer must be this user, and it must first send the per-run
// secret that reaches the web processes through the engine's own channel, never the environment.
// Served off the GTK loop, non-blocking, so a slow or silent peer holds up neither the windows
// nor another peer.
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include <platform/context.hpp>
#include <platform/result.hpp>

namespace platform::linux_desktop {

// Whether a comma-separated list of schemes (the engine's WEBKIT_GST_ALLOWED_URI_PROTOCOLS, which
// says what its media player may read) names `scheme`, in any case and with spaces around.
bool lists_scheme(std::string_view list, std::string_view scheme);

class MediaServer {
public:
    // Peers served at once (one for each media element that plays, or waits, paused); later ones
    // wait in the listen queue.
    static constexpr std::size_t kMaxPeers = 256;
    // What a peer is given to present the secret.
    static constexpr std::chrono::seconds kSecretTime{5};

    // Listens in a new private folder below `base` (the user's runtime folder). A peer that has
    // not sent the secret within `secret_time` is dropped.
    static Result<std::unique_ptr<MediaServer>> start(const std::filesystem::path& base,
                                                      std::shared_ptr<const AssetSource> assets,
                                                      std::chrono::milliseconds secret_time = kSecretTime);
    ~MediaServer();
    MediaServer(const MediaServer&) = delete;
    MediaServer& operator=(const MediaServer&) = delete;

    const std::filesystem::path& socket_path() const { return socket_path_; }
    const std::string& secret() const { return secret_; }
    // Removes the socket and its folder; for a process that ends without running destructors.
    void remove_files() const;

private:
    MediaServer() = default;
    void serve();

    std::filesystem::path folder_;
    std::filesystem::path socket_path_;
    std::string secret_;
    std::shared_ptr<const AssetSource> assets_;
    std::chrono::milliseconds secret_time_{kSecretTime};
    int listen_fd_ = -1;
    int wake_fd_[2] = {-1, -1};
    std::thread thread_;
};

} // namespace platform::linux_desktop
