#pragma once
#include <filesystem>
#include <string>
#include <vector>

#include <platform/services.hpp>

namespace platform {

// Start at login as a freedesktop autostart entry.
class XdgAutostart final : public AutostartService {
public:
    XdgAutostart(std::filesystem::path autostart_dir, std::string identifier, std::string name,
                 std::filesystem::path executable, std::vector<std::string> args);
    Status enable() override;
    Status disable() override;
    Result<bool> is_enabled() override;
    std::filesystem::path entry_path() const;

private:
    std::filesystem::path dir_;
    std::string identifier_;
    std::string name_;
    std::filesystem::path executable_;
    std::vector<std::string> args_;
};

// The Exec value of a desktop entry for the argument list, quoted by the entry rules.
std::string desktop_exec_line(const std::vector<std::string>& argv);

} // namespace platform
