#pragma once
// One running instance per user and application identifier. The first process listens on a
// Unix socket in a private folder of the shell's own (under the user's runtime folder, or
// the cache folder without one); a later one hands it its arguments and working directory
// and ends. A lock file beside the socket serialises processes that start at the same moment.
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <platform/result.hpp>

namespace platform {

struct LaunchMessage {
    std::vector<std::string> args;
    std::string cwd;
};

class SingleInstance {
public:
    using Receiver = std::function<void(LaunchMessage)>;
    ~SingleInstance();

    enum class Role { primary, forwarded };
    struct Acquired {
        Role role;
        std::unique_ptr<SingleInstance> primary;  // set for the primary
    };

    // Becomes the primary (listening, calling receiver from its own thread for every later
    // launch) or forwards the message to the running primary. `folders` are the candidates
    // for the private folder, best first (each is created 0700 if missing; one that is not
    // this user's own private folder is passed over). Forwarding succeeds only once the
    // primary has taken the launch; when it fails (the primary did not take it in time) the
    // primary never acts on it.
    static Result<Acquired> acquire(const std::vector<std::filesystem::path>& folders, const LaunchMessage& message,
                                    Receiver receiver);

    const std::filesystem::path& socket_path() const { return socket_path_; }

private:
    SingleInstance() = default;
    void serve();
    std::filesystem::path socket_path_;
    int listen_fd_ = -1;
    int wake_fd_[2] = {-1, -1};
    Receiver receiver_;
    std::thread thread_;
};

// Encoding of a launch message on the socket (exposed for tests).
std::string encode_launch_message(const LaunchMessage& message);
Result<LaunchMessage> decode_launch_message(std::string_view bytes);

} // namespace platform
