#pragma once
// The shell assembled as start-up assembles it, on the headless desktop in a private folder.
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <platform/app.hpp>
#include <platform/headless/headless.hpp>

#include "assets/asset_table.hpp"

namespace nalvo::testing {

std::filesystem::path make_temp_dir(const std::string& prefix = "nalvo-test-");

// A command sent the way the page's transport sends it, whose answer arrives later.
struct SentCommand {
    std::mutex mutex;
    std::optional<platform::CommandAnswer> answer;
    bool answered() {
        std::lock_guard lock(mutex);
        return answer.has_value();
    }
};

class ShellFixture {
public:
    // Builds the application; does not run setup (call start()).
    explicit ShellFixture(std::vector<std::string> args = {"nalvo-desktop"}, const assets::AssetTable* table = nullptr);
    // A second launch beside a running one: the same folders (which stay the running one's).
    ShellFixture(const ShellFixture& running, std::vector<std::string> args);
    // The shell over the folders an earlier process left, as a restart finds them; they stay
    // the caller's.
    ShellFixture(std::filesystem::path root, std::vector<std::string> args);
    ~ShellFixture();

    // Runs setup and Ready as the event loop would; false when setup failed.
    bool start();

    platform::CommandAnswer invoke(const std::string& label, const std::string& name,
                                   platform::Json payload = platform::Json::object());
    platform::CommandAnswer invoke_raw(const std::string& label, const std::string& name, platform::RawBody body);
    // Posts the command to the loop and returns without waiting for its answer.
    std::shared_ptr<SentCommand> send(const std::string& label, const std::string& name,
                                      platform::Json payload = platform::Json::object());

    platform::App& app() { return *app_; }
    platform::headless::HeadlessDesktop& desktop() { return *desktop_; }
    const std::filesystem::path& root() const { return root_; }

private:
    void build(std::vector<std::string> args, const assets::AssetTable* table);

    std::filesystem::path root_;
    bool owns_root_ = true;
    platform::headless::HeadlessDesktop* desktop_ = nullptr;
    std::unique_ptr<platform::App> app_;
};

// The answer's pieces, for assertions.
bool is_error(const platform::CommandAnswer& answer);
std::string error_text(const platform::CommandAnswer& answer);
platform::Json json_value(const platform::CommandAnswer& answer);

} // namespace nalvo::testing
